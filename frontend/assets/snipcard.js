// The snip card: the picture a card snip cut out, beside the place it was taken, with the text found in
// it (selectable; still being recognized when the card first shows), and what the user does with them:
// copy the picture or the text, translate the text in the speech bubble, ask the companion about the
// picture in a topic of their choice, or close the card (also with Escape).
//
// The core sends the card ("snip-card") and, later, its recognized text ("snip-card-ocr"); a card
// already presented before the page listened is read with "snip_card". The window stays hidden until
// the page reports the size its card needs ("size_snip_card"), again whenever that size changes. Events
// of another card's generation are ignored.
import { connected, invoke, listen } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { loadTexts, t } from "./i18n.js";

const MARGIN = 10; // room for the card's shadow on every side, logical pixels
const MAX_PREVIEW = { width: 760, height: 520 };
const MIN_WIDTH = 360;

let card = null; // the card shown: the payload of "snip-card"
let parts = null; // the page's elements
let lastSize = "";
let topicsAsked = 0; // the generation whose topics were read last

const report = (error) => console.error("snip card page:", error);

function build() {
  const preview = el("img", { className: "preview", alt: t("host.titleSnipCard"), draggable: false });
  const text = el("div", { className: "text", tabIndex: 0 });
  const copyImage = el("button", { type: "button", className: "copy-image" }, t("snip.copyImage"));
  const copyText = el("button", { type: "button", className: "copy-text" }, t("snip.copyText"));
  const translate = el("button", { type: "button", className: "translate" }, t("selection.translate"));
  const question = el("input", { type: "text", className: "question", placeholder: t("chat.whatIsThis"), "aria-label": t("chat.whatIsThis") });
  const topic = el("select", { className: "topic", title: t("snip.sendTo"), "aria-label": t("snip.sendTo") });
  const send = el("button", { type: "button", className: "send primary", title: t("bubble.send"), "aria-label": t("bubble.send") }, "↑");
  const ask = el("div", { className: "ask" }, question, send);
  const sendTo = el("label", { className: "send-to" }, el("span", {}, t("snip.sendTo")), topic);
  const needsModel = el("p", { className: "hint needs-model", hidden: true }, t("snip.needsModel"));
  const status = el("p", { className: "status", role: "status" });
  const close = el("button", { type: "button", className: "close", title: t("bubble.close"), "aria-label": t("bubble.close") }, "×");
  const picture = el("div", { className: "picture" }, preview);
  // The picture and its text scroll together when the window is cut to the screen; the buttons and the
  // question box stay in view.
  const body = el("div", { className: "body" }, picture, text);
  const box = el("div", { id: "card", hidden: true },
    close,
    body,
    el("div", { className: "actions" }, copyImage, copyText, translate),
    ask, sendTo, needsModel, status);
  document.body.append(box);

  close.addEventListener("click", closeCard);
  copyImage.addEventListener("click", () => act(() => invoke("snip_copy_image", { generation: card.generation }), t("snip.copied")));
  copyText.addEventListener("click", () => {
    const chosen = chosenText();
    if (chosen === "") return;
    act(() => invoke("copy_translation", { text: chosen }), t("snip.copied"));
  });
  translate.addEventListener("click", () => act(() => invoke("snip_card_translate", { text: chosenText() })));
  send.addEventListener("click", askAboutCard);
  question.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    askAboutCard();
  });
  preview.addEventListener("load", () => {
    fitPreview();
    reportSize();
  });
  // The card itself stops growing once it fills the window; what is inside it still does.
  const observer = new ResizeObserver(reportSize);
  for (const part of [box, picture, text]) observer.observe(part);
  return { box, body, preview, text, copyText, translate, question, topic, send, ask, sendTo, needsModel, status };
}

// The text the buttons act on: what is selected in the recognized text, else all of it.
function chosenText() {
  const selection = window.getSelection();
  if (selection && !selection.isCollapsed && parts.text.contains(selection.anchorNode) && parts.text.contains(selection.focusNode)) {
    const selected = selection.toString().trim();
    if (selected !== "") return selected;
  }
  return card?.ocr?.error ? "" : String(card?.ocr?.text ?? "");
}

function selectedText() {
  const selection = window.getSelection();
  if (!selection || selection.isCollapsed || !parts.text.contains(selection.anchorNode)) return "";
  return selection.toString().trim();
}

async function act(run, done = null) {
  const shown = card?.generation;
  parts.status.classList.remove("error");
  parts.status.textContent = "";
  try {
    await run();
    if (done !== null && card?.generation === shown) parts.status.textContent = done;
  } catch (error) {
    if (card?.generation !== shown) return;
    parts.status.classList.add("error");
    parts.status.textContent = String(error);
  }
}

function askAboutCard() {
  const typed = parts.question.value.trim();
  const selected = selectedText();
  let question = typed === "" ? t("chat.whatIsThis") : typed;
  if (selected !== "") question = t("snip.askAboutText", { text: selected, question: typed === "" ? t("snip.whatMeans") : typed });
  const topic = parts.topic.value === "" ? null : Number(parts.topic.value);
  act(async () => {
    await invoke("snip_card_ask", { generation: card.generation, question, topic });
    parts.question.value = "";
  });
}

function closeCard() {
  if (!card) return;
  invoke("snip_card_close", { generation: card.generation }).catch(report);
}

// The picture at its natural size in logical pixels, made smaller to fit MAX_PREVIEW.
function fitPreview() {
  const { preview } = parts;
  const ratio = window.devicePixelRatio || 1;
  const natural = { width: preview.naturalWidth / ratio, height: preview.naturalHeight / ratio };
  const scale = Math.min(1, MAX_PREVIEW.width / natural.width, MAX_PREVIEW.height / natural.height);
  // The height follows the width, so that a card narrower than the picture shows it whole, smaller.
  preview.style.width = `${Math.max(1, Math.round(natural.width * scale))}px`;
  preview.style.height = "auto";
  parts.box.style.width = `${Math.max(MIN_WIDTH, Math.round(natural.width * scale) + 24)}px`;
}

// The size the card needs, with its shadow's room: what it shows now, and what its scrolling part and
// its set width would take beyond a window that is smaller (the core keeps the window on the screen).
function reportSize() {
  if (!card || parts.box.hidden) return;
  const box = parts.box.getBoundingClientRect();
  const hiddenBelow = Math.max(0, parts.body.scrollHeight - parts.body.clientHeight);
  const setWidth = Number.parseFloat(parts.box.style.width) || 0;
  const width = Math.ceil(Math.max(box.width, setWidth) + 2 * MARGIN);
  const height = Math.ceil(box.height + hiddenBelow + 2 * MARGIN);
  const size = `${card.generation}:${width}x${height}`;
  if (size === lastSize) return;
  lastSize = size;
  invoke("size_snip_card", { generation: card.generation, width, height }).catch(report);
}

function drawText() {
  const ocr = card.ocr;
  parts.text.classList.remove("muted", "error", "spinner");
  if (ocr === null || ocr === undefined) {
    parts.text.classList.add("muted", "spinner");
    replaceContent(parts.text, t("snip.recognizing"));
  } else if (ocr.error) {
    parts.text.classList.add("error");
    replaceContent(parts.text, t("snip.ocrFailed"));
  } else if (String(ocr.text ?? "").trim() === "") {
    parts.text.classList.add("muted");
    replaceContent(parts.text, t("snip.noText"));
  } else {
    replaceContent(parts.text, String(ocr.text));
  }
  const hasText = Boolean(ocr && !ocr.error && String(ocr.text ?? "").trim() !== "");
  parts.copyText.disabled = !hasText;
  parts.translate.disabled = !hasText;
}

function showCard(payload) {
  if (!payload || typeof payload.generation !== "number") return;
  const fresh = card?.generation !== payload.generation;
  card = payload;
  if (fresh) {
    lastSize = "";
    parts.question.value = "";
    parts.status.textContent = "";
    parts.status.classList.remove("error");
  }
  parts.translate.hidden = !card.translation;
  parts.ask.hidden = !card.brainEnabled;
  parts.sendTo.hidden = !card.brainEnabled;
  parts.needsModel.hidden = card.brainEnabled;
  drawText();
  parts.box.hidden = false;
  if (parts.preview.getAttribute("src") !== card.preview) {
    parts.preview.src = card.preview;
  } else {
    reportSize();
  }
  if (card.brainEnabled && topicsAsked !== card.generation) {
    topicsAsked = card.generation;
    loadTopics(null);
  }
}

// The topic choice: a new topic, then the pet's topics; `chosen` (else the pet's current topic) selected.
async function loadTopics(chosen) {
  const shown = card.generation;
  let listed = { current: null, topics: [] };
  try {
    listed = await invoke("snip_topics");
  } catch (error) {
    report(error);
  }
  if (card?.generation !== shown) return;
  const selected = chosen ?? listed.current ?? null;
  const options = [el("option", { value: "" }, t("chat.newTopic"))];
  for (const topic of listed.topics ?? []) options.push(el("option", { value: String(topic.id) }, String(topic.title ?? "")));
  replaceContent(parts.topic, ...options);
  parts.topic.value = selected === null ? "" : String(selected);
  if (parts.topic.value !== (selected === null ? "" : String(selected))) parts.topic.value = "";
}

// What the page does with each of the core's events (exported for the browser tests).
export const events = {
  "snip-card": (payload) => showCard(payload),
  "snip-card-ocr": (payload) => {
    if (!card || payload?.generation !== card.generation) return;
    card = { ...card, ocr: payload.ocr };
    drawText();
  },
  "snip-topic": (payload) => {
    if (!card || payload?.generation !== card.generation || typeof payload.topic !== "number") return;
    loadTopics(payload.topic);
  },
};

async function start() {
  await loadTexts();
  parts = build();
  for (const [event, handler] of Object.entries(events)) listen(event, ({ payload }) => handler(payload));
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      closeCard();
    }
  });
  await connected();
  try {
    const current = await invoke("snip_card");
    if (current && (!card || card.generation !== current.generation)) showCard(current);
  } catch (error) {
    report(error);
  }
  document.documentElement.dataset.ready = "true";
}

start().catch(report);
