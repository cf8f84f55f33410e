// The speech bubble's page: one thing at a time in a card whose tail points at the pet.
//
// The core opens the bubble with "bubble-open" {"at", "mode", the mode's keys} (also asked for with
// `bubble_intent` when the page loads after the bubble was opened) and tells it where the pet is with
// "bubble-anchor" {"side": "above" | "below", "x": the pet's centre from the window's left edge,
// "maxHeight"}, all in logical pixels. The page draws the mode and asks for a window as tall as the whole
// card would be (`size_bubble`), which the core uses to choose the side with room and cuts to the room
// there ("maxHeight"); the card is never taller than "maxHeight": what does not fit scrolls.
//
// The question box sends with Enter (Shift+Enter breaks the line), a pasted picture goes with the
// question as a thumbnail; Esc closes the bubble. A question is `send_chat` with a token of the page's
// own; while it runs the brain's notifications for that token ("brain-event": "chat.steps",
// "chat.delta", "chat.rewind") draw the steps and the answer as it streams, and a question the pet asks
// back ("chat.question") gets an answer box (`answer_question`) for as long as the turn runs; a Stop
// button cancels the turn (`cancel_chat`). The ended turn shows the answer's sources as links. What the
// brain wrote to the memory meanwhile ("chat.remembered" with its "receipt") shows under the answer with
// an undo button while the receipt lives. A click on the pet while the bubble shows
// ("bubble-pet-click") closes an empty question box, and otherwise comes back to it. The reminders due
// (the "reminder" mode reads them, "reminders-due" brings them) are acknowledged or snoozed in the card.
//
// Every text comes from the locale tables; the card follows the desktop's light or dark appearance.
// Time is read only through Date.now (the payloads' "at" and the turn's) and timers (a receipt's end),
// which a test can drive.
import { connected, emit, invoke, listen } from "./bridge.js";
import { clipboardPanel } from "./clipboard_panel.js";
import { el, replaceContent } from "./dom.js";
import { loadTexts, t, timeText } from "./i18n.js";
import { shortcutsOf, tipLines } from "./tip_text.js";
import { todoNodes } from "./todo_bubble.js";
import { translateCards } from "./translate_bubble.js";
import { apply, errorText as turnErrorText, linked, newTurn, openLink, send, sourceNodes, stepItems, stop } from "./turn.js";

const MARGIN = 10; // the card's margin on every side (the shadow's room)
const TAIL = 10; // the tail's height, on the pet's side
const WIDTH = { narrow: 280, normal: 320, wide: 360 }; // card widths, logical pixels
const WEB_READER = "网页读取"; // the brain's built-in web reader: the only tool that may be allowed for good

const report = (error) => console.error("bubble page:", error);

let card = null; // #bubble
let content = null; // the card's content
let tail = null;
let anchor = { side: "above", x: null, maxHeight: 650 };
let shown = null; // what the card shows: {mode, width, textarea?}
let lastSize = "";
// The question this page sent last (turn.js), with its picture, the memory's notice, the tip that came
// with its end and its `view` (the card's parts it draws into): {image, memory, tip, view, ...}.
let turn = null;
// The approval the card shows: its request's "id".
let approval = null;
// The user's keys a tip may name, from the companion settings.
let shortcuts = shortcutsOf(null);
// The clipboard history panel (clipboard_panel.js), over the card while a panel session is open.
let panel = null;
// The translation cards (translate_bubble.js), drawn in this card.
const translation = translateCards({
  show: (mode, nodes, { focus = null, closable = true } = {}) => {
    show(mode, WIDTH.normal, nodes, { focus, closable });
    if (focus?.tagName === "TEXTAREA") shown.textarea = focus;
  },
  resized: () => sizeWindow(),
  close: () => close(),
  errorText: (reason) => errorText(reason),
  report,
});

async function start() {
  await loadTexts();
  tail = el("div", { className: "tail" });
  content = el("div", { className: "content" });
  card = el("div", { id: "bubble", className: "above", role: "dialog" }, tail, content);
  document.body.append(card);
  panel = clipboardPanel(document.body, { closed: panelClosed });
  new ResizeObserver(sizeWindow).observe(card);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !event.isComposing) {
      event.preventDefault();
      if (panel.isOpen()) panel.close();
      else close();
    }
  });

  for (const [name, handle] of Object.entries(events)) listen(name, ({ payload }) => handle(payload));
  await connected();
  shortcuts = shortcutsOf(await invoke("companion_settings").catch(() => null));
  const intent = await invoke("bubble_intent").catch(() => null);
  if (intent && !shown) open(intent);
  const session = await invoke("clip_session").catch(() => null);
  if (session && !panel.isOpen()) panelOpened(session);
  document.documentElement.dataset.ready = "true";
}

// What the page does with each event it hears. Exported for the browser tests, which hand the page
// events that no part of the program sends yet.
export const events = {
  "bubble-open": (payload) => open(payload),
  "bubble-anchor": (payload) => placed(payload),
  "bubble-pet-click": () => petClicked(),
  "brain-event": (payload) => brainEvent(payload),
  // While the bubble shows something, these come instead of a new "bubble-open". The end of a turn is
  // what brings most tips, so a tip joins a chat turn rather than taking its place.
  "bubble-focus": (payload) => open({ mode: "focus", focus: payload }),
  "bubble-tip": (payload) => {
    if (shown?.mode !== "answer" || !turn) return open({ mode: "tip", tip: payload });
    // Under a chat turn the tip comes below the answer, which stays.
    turn.tip = String(payload ?? "");
    const follow = turn.done ? content.querySelector(".follow") : null;
    if (follow) {
      follow.before(tipMessage(turn.tip));
      sizeWindow();
    }
  },
  "phone-offer": (payload) => open({ mode: "phone-offer", offer: payload }),
  // The link changed (a new code, another address, stopped) while the bubble shows it.
  "phone-changed": (payload) => {
    if (shown?.mode === "phone") showPhone({ ...(payload ?? {}), firstTime: shown.phone?.firstTime });
  },
  "reminders-due": (payload) => remindersDue(payload),
  // Newly due to-dos while the bubble shows: the due list drawn again in place of what it shows.
  "todo-due": () => open({ mode: "todo", todo: "due" }),
  "companion-settings": (payload) => (shortcuts = shortcutsOf(payload)),
  // The clipboard history panel borrows the bubble: what the card shows stays under it.
  "clip-open": (payload) => panelOpened(payload),
  "clip-closed": (payload) => panel.closed(payload?.id),
  "clip-insert": (payload) => insertClip(payload),
  "clip-updated": () => panel.updated(),
};

// ---- The clipboard history panel -----------------------------------------------------------------------

function panelOpened(payload) {
  if (!payload || !Number.isInteger(payload.id)) return;
  card.hidden = true;
  panel.open(payload.id);
}

// The panel went away: the card as it was, asking for its own size again.
function panelClosed() {
  card.hidden = false;
  lastSize = "";
  sizeWindow();
  shown?.textarea?.focus();
}

// A text clip chosen for the card's own input: it goes in at the cursor, and the panel closes.
function insertClip(payload) {
  const box = shown?.textarea;
  if (box && typeof payload?.text === "string") {
    const start = box.selectionStart ?? box.value.length;
    const end = box.selectionEnd ?? start;
    box.setRangeText(payload.text, start, end, "end");
    box.dispatchEvent(new Event("input", { bubbles: true }));
  }
  if (Number.isInteger(payload?.session)) invoke("clip_close", { session: payload.session }).catch(report);
}

// ---- The card ------------------------------------------------------------------------------------------

// Shows `body` (nodes) in a card `width` wide; `closable` adds the close button.
function show(mode, width, nodes, { closable = true, focus = null } = {}) {
  shown = { mode, width, focus };
  const close = closable
    ? el("button", { type: "button", className: "close", title: t("bubble.close"), "aria-label": t("bubble.close"), onclick: closeClicked }, "×")
    : null;
  replaceContent(content, close, ...nodes);
  card.dataset.mode = mode;
  card.style.width = `${width}px`;
  placeTail();
  sizeWindow();
  if (focus) focusOn(focus);
}

function focusOn(node) {
  invoke("focus_bubble").catch(report);
  node.focus();
}

function placed(payload) {
  if (!payload || typeof payload !== "object") return;
  const before = anchor;
  anchor = {
    side: payload.side === "below" ? "below" : "above",
    x: Number.isFinite(payload.x) ? payload.x : null,
    maxHeight: Number.isFinite(payload.maxHeight) ? payload.maxHeight : 650,
  };
  card.classList.toggle("above", anchor.side === "above");
  card.classList.toggle("below", anchor.side === "below");
  placeTail();
  // Other room: the whole card's height is asked for again, as the core cut it to the room before.
  if (anchor.side !== before.side || anchor.maxHeight !== before.maxHeight) lastSize = "";
  sizeWindow();
}

// The tail under (or over) the pet's centre, kept off the card's rounded corners.
function placeTail() {
  const width = shown?.width ?? WIDTH.normal;
  const x = anchor.x === null ? width / 2 : anchor.x - MARGIN;
  tail.style.setProperty("--tail-x", `${Math.min(Math.max(x, 20), width - 20)}px`);
}

// The window asked for as large as the whole card with its margins and tail, its content unscrolled; the
// card itself never taller than the anchor allows.
function sizeWindow() {
  // While the panel holds the bubble the window keeps the panel's size.
  if (!shown || panel?.isOpen()) return;
  const chrome = 2 * MARGIN + TAIL;
  // Content read to its end stays at its end when its room changes.
  const atEnd = content.scrollTop > 0 && content.scrollTop + content.clientHeight >= content.scrollHeight - 2;
  content.style.maxHeight = `${Math.max(anchor.maxHeight - chrome, 20)}px`;
  if (atEnd) content.scrollTop = content.scrollHeight;
  const width = shown.width + 2 * MARGIN;
  const whole = card.getBoundingClientRect().height - content.clientHeight + content.scrollHeight;
  const height = Math.ceil(whole) + chrome;
  const size = `${width}x${height}`;
  if (size === lastSize) return;
  lastSize = size;
  invoke("size_bubble", { width, height }).catch(report);
}

function close() {
  if (turn?.done) turn = null;
  shown = null;
  approval = null;
  invoke("hide_bubble").catch(report);
}

function closeClicked() {
  close();
}

// ---- The modes -----------------------------------------------------------------------------------------

function open(payload) {
  if (!payload || typeof payload !== "object") return;
  const draw = MODES[payload.mode];
  if (draw) draw(payload);
}

const MODES = {
  input: () => (turn && !turn.done ? showTurn() : showInput()),
  "return-input": () => (turn && !turn.done ? showTurn() : showInput()),
  greeting: (p) => showInput({ mode: "greeting", lead: String(p.text ?? "") }),
  authorization: (p) => showApproval(p.request),
  // A switched-off companion (the panel's shortcut, say) also offers the way to its settings, focused.
  error: (p) => {
    const nodes = errorNodes(String(p.reason ?? ""));
    if (!nodes[1]) nodes[1] = translation.errorAction(String(p.reason ?? ""));
    show("error", WIDTH.narrow, nodes, { focus: nodes[1]?.querySelector("button") ?? null });
  },
  // Due to-dos come without the keyboard's focus (the user may be typing elsewhere); the menu's asks take it.
  todo: (p) => showMessage("todo", todoNodes(p, { close }), p.todo !== "due"),
  reminder: () => showReminders(null),
  focus: (p) => showMessage("focus", [el("p", { className: "message" }, t(`bubble.focus.${p.focus}`))]),
  tip: (p) => showMessage("tip", [tipMessage(String(p.tip ?? ""))]),
  phone: (p) => showPhone(p.phone ?? {}),
  // Wide enough for its three answers on one line.
  "phone-offer": (p) => show("phone-offer", WIDTH.wide, offerNodes(p.offer ?? {})),
  "phone-text": (p) => showMessage("phone-text", phoneTextNodes(p)),
  "phone-arrived": (p) => showMessage("phone-arrived", arrivedNodes(p)),
  selecting: () => showMessage("selecting", [el("p", { className: "message muted spinner" }, t("bubble.selecting"))]),
  translate: (p) => translation.translate(p),
  "translate-input": () => translation.input(),
  "empty-selection": () => showMessage("empty-selection", [el("p", { className: "message" }, t("bubble.emptySelection"))]),
  "snip-ask": (p) => askAboutSnip(p),
};

// ---- Due reminders -------------------------------------------------------------------------------------
//
// The notices due (`pending_reminders`, or the list of "reminders-due"), each with its message and
// when it fell due; the user acknowledges them all ("Got it") or snoozes them for ten minutes, naming
// the revision of each that the card shows (`resolve_reminders`). A notice raised again meanwhile makes
// the core refuse: the card says so and shows the notices as they now stand.

let notices = []; // the notices the card shows or, while a turn or an approval has the card, will show

async function showReminders(list) {
  if (!Array.isArray(list)) {
    // The card is taken at once; what takes it while the notices are read (a click on the pet) wins.
    showMessage("reminder-loading", [el("p", { className: "message muted spinner" }, t("bubble.reminder"))]);
    const loading = shown;
    const read = await invoke("pending_reminders").catch((error) => (report(error), []));
    if (shown !== loading) return;
    list = read;
  }
  notices = list;
  drawReminders();
}

// A new list from the reminder clock. An empty one ends the card that showed them; a running turn or an
// approval keeps the card, and the notices wait for the next opening.
function remindersDue(list) {
  if (!Array.isArray(list)) return;
  if (!list.length) {
    notices = [];
    if (shown?.mode === "reminder") close();
    return;
  }
  const busy = (shown?.mode === "answer" && turn && !turn.done) || shown?.mode === "authorization";
  if (busy) notices = list;
  else showReminders(list);
}

function noticeItem(notice) {
  const time = timeText(Number(notice.due ?? 0));
  return el(
    "li",
    { className: notice.missed ? "notice missed" : "notice", dataset: { id: String(notice.id) } },
    el("p", { className: "message" }, String(notice.message ?? "")),
    el("p", { className: "due muted" }, t(notice.missed ? "bubble.reminders.missed" : "bubble.reminders.due", { time })),
  );
}

function drawReminders(error = "") {
  if (!notices.length && !error) {
    showMessage("reminder", [el("p", { className: "message muted" }, t("bubble.reminders.none"))]);
    return;
  }
  const done = el("button", { type: "button", className: "primary done", onclick: () => resolveReminders(false) }, t("bubble.reminders.done"));
  const nodes = [
    el("p", { className: "title" }, t("bubble.reminder")),
    el("ul", { className: "notices" }, ...notices.map(noticeItem)),
    error ? el("p", { className: "message error" }, error) : null,
    el(
      "div",
      { className: "actions" },
      el("button", { type: "button", className: "snooze", onclick: () => resolveReminders(true) }, t("bubble.reminders.snooze")),
      done,
    ),
  ];
  show("reminder", WIDTH.normal, nodes, { focus: done });
}

async function resolveReminders(snooze) {
  const items = notices.map((notice) => ({ id: notice.id, revision: notice.revision }));
  for (const button of content.querySelectorAll(".actions button")) button.disabled = true;
  try {
    notices = await invoke("resolve_reminders", { items, snooze });
    if (notices.length) drawReminders();
    else close();
  } catch (error) {
    // An empty batch changes nothing and answers the notices as they now stand.
    notices = await invoke("resolve_reminders", { items: [], snooze: false }).catch(() => notices);
    drawReminders(String(error));
  }
}

// A tip with the user's keys in it, each of its lines a line of its own.
function tipMessage(name) {
  const line = (text) => el("span", { className: text.startsWith("•") ? "line point" : "line" }, text);
  return el("p", { className: "message tip" }, ...tipLines(name, shortcuts).map(line));
}

function showMessage(mode, nodes, keyboard = false) {
  show(mode, WIDTH.narrow, nodes, { focus: keyboard ? content.querySelector("button") : null });
}

// The words of an error reason: a turn's (turn.js) and the selection's known reasons' texts, any other
// text as it is (already the user's language).
function errorText(reason) {
  const known = { permissionOff: "bubble.error.permissionOff", clipboard: "bubble.error.clipboard", permission: "bubble.error.permission" };
  const text = String(reason ?? "");
  return known[text] ? t(known[text]) : turnErrorText(text);
}

function phoneText(status) {
  if (status.permissionOff) return t("bubble.phone.permissionOff");
  if (!status.running) return t("bubble.phone.stopped");
  // "Open the link" only where there is one.
  return status.firstTime && !status.noNetwork ? t("bubble.phone.firstTime") : t("bubble.phone.running");
}

// The phone link: what it is doing and, while it runs on a network, the QR code of its page and the
// page's link, to copy, to renew (the old link stops working) or to stop.
function showPhone(status) {
  const nodes = [el("p", { className: "message" }, phoneText(status))];
  if (status.running) {
    const url = typeof status.url === "string" ? status.url : "";
    if (status.noNetwork) nodes.push(el("p", { className: "message muted" }, t("bubble.phone.noNetwork")));
    if (url) {
      const code = el("div", { className: "qr", role: "img", "aria-label": url });
      const svg = typeof status.qr === "string" && status.qr ? new DOMParser().parseFromString(status.qr, "image/svg+xml").documentElement : null;
      if (svg && svg.nodeName === "svg") code.append(document.importNode(svg, true));
      nodes.push(code, el("p", { className: "hint" }, t("bubble.phone.scan")), el("p", { className: "link" }, url));
    }
    const buttons = [];
    if (url) {
      const copy = el("button", { type: "button", onclick: () => copyLink(url, copy) }, t("bubble.phone.copy"));
      buttons.push(copy, el("button", { type: "button", onclick: renewPhone }, t("bubble.phone.renew")));
    }
    buttons.push(el("button", { type: "button", className: "primary", onclick: stopPhone }, t("bubble.phone.stop")));
    nodes.push(el("div", { className: "actions" }, ...buttons));
  }
  showMessage("phone", nodes);
  shown.phone = status;
}

async function copyLink(url, button) {
  try {
    await navigator.clipboard.writeText(url);
  } catch {
    const area = el("textarea", {});
    area.value = url;
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
  }
  button.textContent = t("bubble.phone.copied");
}

async function renewPhone() {
  const firstTime = shown?.phone?.firstTime;
  const status = await invoke("phone_renew").catch((error) => (report(error), null));
  if (status && shown?.mode === "phone") showPhone({ ...status, firstTime });
}

function stopPhone() {
  invoke("phone_stop").catch(report);
  close();
}

// Text from a phone without the controls that set the direction of what follows them, which could
// make a name read as another ("Invoice\u202Efdp.exe" as "Invoicexe.pdf"). The core sends names and
// texts without them already. Each file name is also set apart from the text around it and read left to
// right, so that its extension shows at its end even when the name is in a right-to-left script.
const DIRECTION_CONTROLS = /[\u200E\u200F\u061C\u202A-\u202E\u2066-\u2069]/gu;
function plain(text) {
  return String(text ?? "").replace(DIRECTION_CONTROLS, "");
}

// An offer from a phone: its device, each file under the name it will be stored under, its text.
function offerNodes(offer) {
  const files = Array.isArray(offer.files) ? offer.files : [];
  const nodes = [el("p", { className: "title" }, t("bubble.phone.offer", { device: plain(offer.device) }))];
  if (files.length > 0) {
    nodes.push(el("ul", { className: "files" }, ...files.map((file) => el("li", { dir: "ltr" }, plain(fileName(file))))));
  }
  if (typeof offer.text === "string") nodes.push(el("p", { className: "quote", dir: "auto" }, plain(offer.text)));
  if (typeof offer.id === "string") {
    const answer = (word) => () => answerOffer(offer.id, word);
    nodes.push(
      el(
        "div",
        { className: "actions" },
        el("button", { type: "button", onclick: answer("reject") }, t("bubble.phone.reject")),
        el("button", { type: "button", onclick: answer("trust") }, t("bubble.phone.trust")),
        el("button", { type: "button", className: "primary", onclick: answer("accept") }, t("bubble.phone.accept")),
      ),
    );
  }
  return nodes;
}

// The user's answer to an offer: the card closes once it is taken, and says why when it is not.
function answerOffer(id, word) {
  for (const button of content.querySelectorAll(".actions button")) button.disabled = true;
  invoke("phone_answer", { id, answer: word })
    .then(() => {
      if (shown?.mode === "phone-offer") close();
    })
    .catch((error) => {
      content.append(el("p", { className: "message error", role: "alert" }, String(error)));
      for (const button of content.querySelectorAll(".actions button")) button.disabled = false;
      sizeWindow();
    });
}

// The files that came from the phone with one offer, each by its whole name, with the way to the last
// in the file manager.
function arrivedNodes(p) {
  const path = String(p.path ?? "");
  const names = Array.isArray(p.names) ? p.names.map(String) : [String(p.name ?? "")];
  const reveal = () =>
    invoke("reveal_file", { path })
      .then(close)
      .catch((error) => {
        content.append(el("p", { className: "message error", role: "alert" }, ...pathText(String(error))));
        sizeWindow();
      });
  const title =
    names.length > 1
      ? [el("p", { className: "title" }, t("bubble.phone.receivedMany", { count: names.length })), el("ul", { className: "arrived-names" }, ...names.map((name) => el("li", { dir: "auto" }, name)))]
      : [el("p", { className: "title" }, t("bubble.phone.received", { name: names[0] ?? "" }))];
  return [
    ...title,
    el("div", { className: "actions" }, el("button", { type: "button", className: "primary", onclick: reveal }, t("bubble.phone.reveal"))),
  ];
}

// A text that names a path, with a place to break the line after each "/", so that a long path wraps
// between its folders rather than inside a name.
function pathText(text) {
  return text.split("/").flatMap((part, index, parts) => (index < parts.length - 1 ? [`${part}/`, el("wbr")] : [part]));
}

function fileName(file) {
  if (typeof file === "string") return file;
  return String(file?.name ?? "");
}

// A text from the phone, to copy (through the program's clipboard) and, when it is a link, to open. One
// the receive folder could not take ("reason") says so, with the folder, and can still be copied.
function phoneTextNodes(p) {
  const text = String(p.text ?? "");
  const shown = plain(text);
  const copy = el("button", { type: "button", className: "copy-text", onclick: () => copyPhoneText(text, copy) }, t("bubble.clip.copy"));
  const open = typeof p.link === "string"
    ? el("button", { type: "button", className: "primary", onclick: () => follow(p.link) }, t("bubble.openLink"))
    : null;
  const title = typeof p.reason === "string"
    ? el("p", { className: "message error", role: "alert" }, t("bubble.phone.textNotSaved", { folder: String(p.folder ?? ""), reason: p.reason }))
    : el("p", { className: "title" }, t("bubble.phone.text"));
  return [title, el("p", { className: "quote", dir: "auto" }, shown), el("div", { className: "actions" }, copy, open)];
}

async function copyPhoneText(text, button) {
  try {
    await invoke("copy_translation", { text });
    button.textContent = t("bubble.phone.copied");
  } catch (error) {
    content.append(el("p", { className: "message error", role: "alert" }, String(error)));
    sizeWindow();
  }
}

// ---- The question box ----------------------------------------------------------------------------------

// A question box: `lead` (a greeting) above it.
function questionBox({ lead = null, placeholder = t("bubble.askPlaceholder"), onSend }) {
  let image = null;
  const textarea = el("textarea", { rows: 1, placeholder, "aria-label": placeholder });
  const send = el("button", { type: "button", className: "send", title: t("bubble.send"), "aria-label": t("bubble.send"), disabled: true }, "↑");
  const thumb = el("div", { className: "thumb", hidden: true });
  const ready = () => (send.disabled = textarea.value.trim() === "");
  const submit = () => {
    if (textarea.value.trim() === "") return;
    onSend(textarea.value, image);
  };
  const grow = () => {
    textarea.style.height = "auto";
    textarea.style.height = `${Math.min(textarea.scrollHeight + 2, 160)}px`;
  };
  textarea.addEventListener("input", () => {
    ready();
    grow();
  });
  textarea.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    submit();
  });
  textarea.addEventListener("paste", (event) => {
    const file = [...(event.clipboardData?.files ?? [])].find((each) => each.type.startsWith("image/"));
    if (!file) return;
    event.preventDefault();
    const reader = new FileReader();
    reader.onload = () => {
      image = String(reader.result).split(",")[1] ?? null;
      const drop = () => {
        image = null;
        thumb.hidden = true;
        replaceContent(thumb);
      };
      replaceContent(thumb, el("img", { src: String(reader.result), alt: t("bubble.picture") }),
        el("button", { type: "button", title: t("bubble.removePicture"), "aria-label": t("bubble.removePicture"), onclick: drop }, "×"));
      thumb.hidden = false;
    };
    reader.readAsDataURL(file);
  });
  send.addEventListener("click", submit);
  const nodes = [
    lead ? el("p", { className: "message lead" }, ...linked(lead, follow)) : null,
    thumb,
    el("div", { className: "ask" }, textarea, send),
    el("p", { className: "hint" }, t("bubble.hint")),
  ];
  return { nodes, textarea };
}

function showInput({ mode = "input", lead = null } = {}) {
  const box = questionBox({ lead, onSend: ask });
  show(mode, WIDTH.normal, box.nodes, { closable: lead !== null, focus: box.textarea });
  shown.textarea = box.textarea;
}

// ---- A question and its answer -------------------------------------------------------------------------

async function ask(question, image) {
  const asked = newTurn("bubble", question, { image, memory: null, tip: null });
  turn = asked;
  showTurn();
  await send(asked, { image: image ?? null, files: null, forceSearch: null, screenshot: null, screenshotTopic: null });
  if (turn === asked && shown?.mode === "answer") showTurn();
}

// A question about a snip card: a turn that takes the card's picture and text, in the topic chosen on
// the card (null: a new one); the card then shows the topic the answer went to.
async function askAboutSnip(p) {
  const asked = newTurn("bubble", String(p.question ?? ""), { image: null, memory: null, tip: null });
  turn = asked;
  showTurn();
  const result = await send(asked, { image: null, files: null, forceSearch: null, screenshot: p.generation, screenshotTopic: p.topic ?? null });
  if (turn === asked && shown?.mode === "answer") showTurn();
  if (typeof result?.topicId === "number") emit("snip-topic", { generation: p.generation, topic: result.topicId }).catch(report);
}

// The question, the steps, the answer so far, the pet's questions and, while it runs, the Stop button;
// once it ended the sources and a box for the next question.
function showTurn() {
  const steps = el("ul", { className: "steps" });
  const answer = el("p", { className: "answer", "aria-live": "polite" });
  const questions = el("div", { className: "questions" }, ...turn.questions.map((each) => each.node));
  const sources = el("div", { className: "sources" });
  const memory = el("div", { className: "memory", role: "status" });
  const controls = turn.done ? null : el("div", { className: "actions controls" });
  const nodes = [el("p", { className: "quote" }, turn.question), steps, answer, questions, sources, memory, controls];
  turn.view = { steps, answer, questions, sources, memory, controls };
  let focus = null;
  if (turn.done) {
    if (turn.error !== null) nodes.push(...errorNodes(turn.error));
    if (turn.tip) nodes.push(tipMessage(turn.tip));
    const box = questionBox({ placeholder: t("bubble.followPlaceholder"), onSend: ask });
    nodes.push(el("div", { className: "follow" }, ...box.nodes.filter((node) => node?.className !== "hint")));
    focus = box.textarea;
    show("answer", WIDTH.wide, nodes, { focus });
    shown.textarea = box.textarea;
  } else {
    show("answer", WIDTH.wide, nodes);
  }
  drawTurn();
  // A long answer scrolls: once it ended, its end and the box for the next question show whole.
  if (turn.done) content.scrollTop = content.scrollHeight;
}

function errorNodes(error) {
  const nodes = [el("p", { className: "message error" }, errorText(error))];
  if (error === "disabled") {
    nodes.push(el("div", { className: "actions" },
      el("button", { type: "button", className: "primary", onclick: openSettings }, t("bubble.openSettings"))));
  }
  return nodes;
}

function openSettings() {
  invoke("open_companion_page", { history: false }).then(close, report);
}

function drawTurn() {
  if (!turn?.view) return;
  const { steps, answer, sources, memory, controls } = turn.view;
  replaceContent(steps, ...stepItems(turn.steps, turn.done));
  replaceContent(sources, ...sourceNodes(turn.sources, t("bubble.sources"), follow));
  sources.hidden = sources.childElementCount === 0;
  replaceContent(memory, ...(turn.memory ? memoryNodes(turn.memory) : []));
  memory.hidden = !turn.memory;
  if (controls) {
    const button = el("button", { type: "button", className: "stop", disabled: turn.stopping, onclick: stopTurn }, t(turn.stopping ? "bubble.stopping" : "bubble.stop"));
    replaceContent(controls, turn.stopError === null ? null : el("p", { className: "message error", role: "alert" }, errorText(turn.stopError)), button);
  }
  if (turn.text === "" && !turn.done) {
    replaceContent(answer, el("span", { className: "muted" }, t("bubble.thinking")));
  } else {
    replaceContent(answer, ...linked(turn.text, follow));
  }
  answer.classList.toggle("streaming", !turn.done);
  answer.hidden = turn.done && turn.text === "";
  sizeWindow();
}

// Stops the running turn; the button waits, disabled, for `send_chat` to end with "stopped".
function stopTurn() {
  const stopping = turn;
  stop(stopping, () => {
    if (turn === stopping && !stopping.done && shown?.mode === "answer") drawTurn();
  });
}

function brainEvent(payload) {
  const method = payload?.method;
  const params = payload?.params ?? {};
  if (method === "approval.closed") {
    if (approval !== null && params.id === approval) approvalEnded();
    return;
  }
  if (method === "chat.remembered") {
    remembered(params);
    return;
  }
  // A question the pet asks back is added under the others, with the keyboard, so that a half-typed
  // answer to another one survives.
  const change = apply(turn, payload, { replied: () => shown?.mode === "answer" && sizeWindow() });
  if (!change || shown?.mode !== "answer") return;
  if (change !== "question") return drawTurn();
  const question = turn.questions.at(-1);
  turn.view.questions.append(question.node);
  question.controls[0].focus();
  sizeWindow();
}

// ---- What the companion remembered --------------------------------------------------------------------

// The brain wrote to the memory during this page's question: the changes show under the answer, with a
// way to undo them, for as long as the core keeps the write's receipt ("expiresInMs"). A later write of
// the same question replaces the notice (its receipt holds both).
function remembered(params) {
  const receipt = params.receipt;
  if (!turn || params.token !== turn.token || !receipt || typeof receipt !== "object") return;
  clearTimeout(turn.memory?.timer);
  const left = Math.max(0, Number(receipt.expiresInMs) || 0);
  const memory = { receipt, state: "open", error: null, timer: null };
  memory.timer = setTimeout(() => forget(memory), left);
  turn.memory = memory;
  if (shown?.mode === "answer") drawTurn();
}

// The receipt's time is over: its notice goes.
function forget(memory) {
  if (turn?.memory !== memory) return;
  turn.memory = null;
  if (shown?.mode === "answer") drawTurn();
}

async function undoMemory(memory) {
  memory.state = "undoing";
  drawTurn();
  try {
    await invoke("memory_edit", { petId: String(memory.receipt.petId ?? ""), undoId: memory.receipt.id });
    memory.state = "undone";
  } catch (error) {
    memory.state = "refused";
    memory.error = String(error);
  }
  if (turn?.memory === memory && shown?.mode === "answer") drawTurn();
}

function changeLine(change) {
  const added = typeof change?.added === "string";
  const entry = added ? change.added : String(change?.removed ?? "");
  return el("li", { className: added ? "added" : "removed" }, t(added ? "bubble.memory.added" : "bubble.memory.removed", { entry }));
}

function memoryNodes(memory) {
  const entries = Array.isArray(memory.receipt.entries) ? memory.receipt.entries : [];
  const nodes = [el("p", { className: "title" }, t("bubble.memory.title")), el("ul", { className: "changes" }, ...entries.map(changeLine))];
  if (memory.state === "undone") nodes.push(el("p", { className: "message muted" }, t("bubble.memory.undone")));
  else if (memory.state === "refused") nodes.push(el("p", { className: "message error", role: "alert" }, memory.error));
  else {
    const undo = el("button", { type: "button", className: "undo", disabled: memory.state === "undoing", onclick: () => undoMemory(memory) }, t("bubble.undoMemory"));
    nodes.push(el("div", { className: "actions" }, undo));
  }
  return nodes;
}

// ---- Tool approvals ------------------------------------------------------------------------------------

function showApproval(request) {
  const r = request && typeof request === "object" ? request : {};
  approval = r.id ?? null;
  const line = el("p", { className: "message error", role: "alert" });
  const buttons = [
    el("button", { type: "button", onclick: () => answer("deny") }, t("bubble.approval.deny")),
    r.service === WEB_READER ? el("button", { type: "button", onclick: () => answer("always") }, t("bubble.approval.always")) : null,
    el("button", { type: "button", className: "primary", onclick: () => answer("once") }, t("bubble.approval.once")),
  ];
  const args = r.args === null || r.args === undefined ? null : typeof r.args === "string" ? r.args : JSON.stringify(r.args, null, 2);
  const answer = (choice) => {
    for (const button of buttons) if (button) button.disabled = true;
    invoke("approve_tool", { id: r.id, choice }).then(approvalEnded, (error) => {
      line.textContent = String(error);
      for (const button of buttons) if (button) button.disabled = false;
      sizeWindow();
    });
  };
  show("authorization", WIDTH.wide, [
    el("p", { className: "title" }, t("bubble.approval.title", { service: String(r.service ?? ""), tool: String(r.tool ?? "") })),
    args ? el("pre", { className: "args" }, args) : null,
    line,
    el("div", { className: "actions" }, ...buttons),
  ], { closable: false, focus: buttons[buttons.length - 1] });
}

// The approval was answered or ended: back to the question it came with, else the bubble closes.
function approvalEnded() {
  approval = null;
  if (turn) showTurn();
  else close();
}

// ---- The pet, links ------------------------------------------------------------------------------------

function petClicked() {
  if (!shown) return showInput();
  if (shown.mode === "input" && shown.textarea.value.trim() === "") return close();
  if (shown.textarea) return focusOn(shown.textarea);
  if (shown.mode === "authorization" || (shown.mode === "answer" && turn && !turn.done)) return;
  showInput();
}

// A web address opened in the browser; the core's refusal shows at the foot of the card.
function follow(url) {
  openLink(url).catch((error) => {
    const line = el("p", { className: "message error", role: "alert" }, String(error));
    content.append(line);
    sizeWindow();
  });
}

start().catch(report);
