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
import { connected, invoke, listen } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { loadTexts, t, timeText } from "./i18n.js";
import { shortcutsOf, tipLines } from "./tip_text.js";
import { todoNodes } from "./todo_bubble.js";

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
// The question this page sent last: {token, question, image, text, steps, sources, questions (the pet's,
// see `petQuestion`), stopping, stopError, done, error, memory, view}.
let turn = null;
// The approval the card shows: its request's "id".
let approval = null;
// The user's keys a tip may name, from the companion settings.
let shortcuts = shortcutsOf(null);

async function start() {
  await loadTexts();
  tail = el("div", { className: "tail" });
  content = el("div", { className: "content" });
  card = el("div", { id: "bubble", className: "above", role: "dialog" }, tail, content);
  document.body.append(card);
  new ResizeObserver(sizeWindow).observe(card);
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !event.isComposing) {
      event.preventDefault();
      close();
    }
  });

  for (const [name, handle] of Object.entries(events)) listen(name, ({ payload }) => handle(payload));
  await connected();
  shortcuts = shortcutsOf(await invoke("companion_settings").catch(() => null));
  const intent = await invoke("bubble_intent").catch(() => null);
  if (intent && !shown) open(intent);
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
  "reminders-due": (payload) => remindersDue(payload),
  // Newly due to-dos while the bubble shows: the due list drawn again in place of what it shows.
  "todo-due": () => open({ mode: "todo", todo: "due" }),
  "companion-settings": (payload) => (shortcuts = shortcutsOf(payload)),
};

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
  if (!shown) return;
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
    show("error", WIDTH.narrow, nodes, { focus: nodes[1]?.querySelector("button") ?? null });
  },
  // Due to-dos come without the keyboard's focus (the user may be typing elsewhere); the menu's asks take it.
  todo: (p) => showMessage("todo", todoNodes(p, { close }), p.todo !== "due"),
  reminder: () => showReminders(null),
  focus: (p) => showMessage("focus", [el("p", { className: "message" }, t(`bubble.focus.${p.focus}`))]),
  tip: (p) => showMessage("tip", [tipMessage(String(p.tip ?? ""))]),
  phone: (p) => showMessage("phone", [el("p", { className: "message" }, phoneText(p.phone ?? {}))]),
  "phone-offer": (p) => showMessage("phone-offer", offerNodes(p.offer ?? {})),
  "phone-text": (p) => showMessage("phone-text", phoneTextNodes(p)),
  selecting: () => showMessage("selecting", [el("p", { className: "message muted spinner" }, t("bubble.selecting"))]),
  translate: (p) =>
    showMessage("translate", [
      el("p", { className: "quote" }, String(p.source ?? "")),
      el("p", { className: "message muted spinner" }, t("bubble.translating")),
    ]),
  "translate-input": () => showTranslateInput(),
  "empty-selection": () => showMessage("empty-selection", [el("p", { className: "message" }, t("bubble.emptySelection"))]),
  "snip-ask": (p) =>
    showMessage("snip-ask", [
      el("p", { className: "title" }, t("bubble.snipAsk")),
      el("p", { className: "quote" }, String(p.question ?? "")),
      el("p", { className: "message muted spinner" }, t("bubble.thinking")),
    ]),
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

// The words of an error reason: the known reasons' texts, any other text as it is (already the user's
// language).
function errorText(reason) {
  const known = {
    crash: "bubble.error.crash",
    disabled: "bubble.error.disabled",
    stopped: "bubble.error.stopped",
    timeout: "bubble.error.timeout",
    permissionOff: "bubble.error.permissionOff",
    clipboard: "bubble.error.clipboard",
    permission: "bubble.error.permission",
  };
  const text = String(reason ?? "");
  return known[text] ? t(known[text]) : text;
}

function phoneText(status) {
  if (status.permissionOff) return t("bubble.phone.permissionOff");
  if (!status.running) return t("bubble.phone.stopped");
  return status.firstTime ? t("bubble.phone.firstTime") : t("bubble.phone.running");
}

function offerNodes(offer) {
  const files = Array.isArray(offer.files) ? offer.files : [];
  const nodes = [el("p", { className: "title" }, t("bubble.phone.offer", { device: String(offer.device ?? "") }))];
  if (files.length > 0) {
    nodes.push(el("ul", { className: "files" }, ...files.map((file) => el("li", {}, fileName(file)))));
  }
  if (typeof offer.text === "string") nodes.push(el("p", { className: "quote" }, offer.text));
  return nodes;
}

function fileName(file) {
  if (typeof file === "string") return file;
  return String(file?.name ?? "");
}

function phoneTextNodes(p) {
  const nodes = [el("p", { className: "title" }, t("bubble.phone.text")), el("p", { className: "quote" }, String(p.text ?? ""))];
  if (typeof p.link === "string") {
    nodes.push(el("div", { className: "actions" }, el("button", { type: "button", className: "primary", onclick: () => openLink(p.link) }, t("bubble.openLink"))));
  }
  return nodes;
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
    lead ? el("p", { className: "message lead" }, ...linked(lead)) : null,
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

function showTranslateInput() {
  const box = questionBox({ placeholder: t("bubble.translatePlaceholder"), onSend: () => {} });
  show("translate-input", WIDTH.normal, box.nodes, { closable: false, focus: box.textarea });
  shown.textarea = box.textarea;
}

// ---- A question and its answer -------------------------------------------------------------------------

function newToken() {
  const random = globalThis.crypto?.randomUUID?.() ?? `${Math.random().toString(36).slice(2)}${Math.random().toString(36).slice(2)}`;
  return `bubble-${random}`;
}

async function ask(question, image) {
  const token = newToken();
  turn = { token, question, image, text: "", steps: [], sources: [], questions: [], stopping: false, stopError: null, done: false, error: null, memory: null, tip: null };
  showTurn();
  let outcome;
  try {
    const result = await invoke("send_chat", {
      token,
      text: question,
      at: Date.now(),
      image: image ?? null,
      files: null,
      forceSearch: null,
      screenshot: null,
      screenshotTopic: null,
    });
    outcome = { result };
  } catch (error) {
    outcome = { error: String(error) };
  }
  if (turn?.token !== token) return;
  if (outcome.result && typeof outcome.result === "object") {
    if (typeof outcome.result.text === "string") turn.text = outcome.result.text;
    if (Array.isArray(outcome.result.steps)) turn.steps = outcome.result.steps;
    if (Array.isArray(outcome.result.sources)) turn.sources = outcome.result.sources;
  } else if (outcome.error !== undefined) {
    turn.error = outcome.error;
  }
  turn.done = true;
  // A question the pet asked and got no answer to ends with the turn; the answered ones stay.
  turn.questions = turn.questions.filter((each) => each.answer !== null);
  if (shown?.mode === "answer") showTurn();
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
  replaceContent(steps, ...(Array.isArray(turn.steps) ? turn.steps : []).map(stepItem));
  replaceContent(sources, ...sourceNodes(turn.sources));
  sources.hidden = sources.childElementCount === 0;
  replaceContent(memory, ...(turn.memory ? memoryNodes(turn.memory) : []));
  memory.hidden = !turn.memory;
  if (controls) {
    const stop = el("button", { type: "button", className: "stop", disabled: turn.stopping, onclick: stopTurn }, t(turn.stopping ? "bubble.stopping" : "bubble.stop"));
    replaceContent(controls, turn.stopError === null ? null : el("p", { className: "message error", role: "alert" }, turn.stopError), stop);
  }
  if (turn.text === "" && !turn.done) {
    replaceContent(answer, el("span", { className: "muted" }, t("bubble.thinking")));
  } else {
    replaceContent(answer, ...linked(turn.text));
  }
  answer.classList.toggle("streaming", !turn.done);
  answer.hidden = turn.done && turn.text === "";
  sizeWindow();
}

// A step: done, running (a step still running when the turn ended is only shown as ended), or failed
// with the reason the brain or the core gave.
function stepItem(step) {
  const title = typeof step === "string" ? step : String(step?.title ?? step?.label ?? step?.name ?? step?.tool ?? "");
  const status = step?.status;
  const failed = status === "failed";
  const reason = failed && typeof step.reason === "string" && step.reason !== "" ? el("span", { className: "reason" }, step.reason) : null;
  const state = failed ? "failed" : status === "running" ? (turn?.done ? "ended" : "running") : "";
  return el("li", { className: state }, el("span", { className: "name" }, title), reason);
}

// The answer's sources, each a string (a web address, or a name) or {title, url}, as links where they
// have a web address.
function sourceNodes(sources) {
  const items = (Array.isArray(sources) ? sources : []).map(sourceItem).filter((item) => item !== null);
  if (items.length === 0) return [];
  return [el("p", { className: "title" }, t("bubble.sources")), el("ul", { className: "links" }, ...items)];
}

function sourceItem(source) {
  const url = String((typeof source === "string" ? source : source?.url) ?? "").trim();
  const title = String((typeof source === "string" ? null : source?.title) ?? "").trim() || url;
  if (title === "") return null;
  if (!/^https?:\/\/\S+$/.test(url)) return el("li", { className: "plain" }, title);
  return el("li", {}, el("a", { href: url, title: url, onclick: (event) => (event.preventDefault(), openLink(url)) }, title));
}

// Stops the running turn; the button waits, disabled, for `send_chat` to end with "stopped".
async function stopTurn() {
  const stopping = turn;
  if (!stopping || stopping.done || stopping.stopping) return;
  stopping.stopping = true;
  stopping.stopError = null;
  drawTurn();
  try {
    await invoke("cancel_chat", { token: stopping.token });
  } catch (error) {
    stopping.stopping = false;
    stopping.stopError = errorText(error);
  }
  if (turn === stopping && !stopping.done && shown?.mode === "answer") drawTurn();
}

// ---- The pet's questions during a turn -----------------------------------------------------------------

// The brain asked the user something ("chat.question" {id, question, options?}): {id, question, options,
// answer, error, sending, owner (the turn), node, box, controls, enable}. Its node is made once and only
// redrawn when its state changes, so a half-typed answer survives the streaming around it.
function petQuestion(params) {
  const id = String(params.id ?? "");
  if (id === "" || turn.questions.some((each) => each.id === id)) return;
  const options = Array.isArray(params.options) ? params.options.map(String).filter((option) => option !== "") : [];
  const question = { id, question: String(params.question ?? ""), options, answer: null, error: null, sending: false, owner: turn };
  question.node = el("div", { className: "pet-question", role: "group" });
  question.box = options.length > 0 ? choiceBox(question) : answerBox(question);
  turn.questions.push(question);
  drawQuestion(question);
  if (shown?.mode !== "answer") return;
  turn.view.questions.append(question.node);
  question.controls[0].focus();
  sizeWindow();
}

function choiceBox(question) {
  question.controls = question.options.map((option) => el("button", { type: "button", onclick: () => reply(question, option) }, option));
  question.enable = () => question.controls.forEach((button) => (button.disabled = question.sending));
  return el("div", { className: "actions choices" }, ...question.controls);
}

function answerBox(question) {
  const placeholder = t("bubble.answerPlaceholder");
  const field = el("input", { type: "text", placeholder, "aria-label": placeholder });
  const send = el("button", { type: "button", className: "primary", onclick: () => reply(question, field.value) }, t("bubble.answerSend"));
  question.controls = [field, send];
  question.enable = () => {
    field.disabled = question.sending;
    send.disabled = question.sending || field.value.trim() === "";
  };
  field.addEventListener("input", () => question.enable());
  field.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    reply(question, field.value);
  });
  return el("div", { className: "reply" }, field, send);
}

function drawQuestion(question) {
  const answered = question.answer !== null;
  question.enable();
  replaceContent(question.node,
    el("p", { className: "title" }, t("bubble.petAsks")),
    el("p", { className: "message" }, question.question),
    answered ? el("p", { className: "answered" }, t("bubble.answered", { answer: question.answer })) : question.box,
    !answered && question.error !== null ? el("p", { className: "message error", role: "alert" }, question.error) : null);
}

async function reply(question, answer) {
  if (question.sending || question.answer !== null || question.owner.done || answer.trim() === "") return;
  question.sending = true;
  question.error = null;
  drawQuestion(question);
  try {
    await invoke("answer_question", { token: question.owner.token, id: question.id, answer });
    question.answer = answer;
  } catch (error) {
    question.error = errorText(error);
  }
  question.sending = false;
  drawQuestion(question);
  if (shown?.mode === "answer") sizeWindow();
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
  if (!turn || turn.done || params.token !== turn.token) return;
  if (method === "chat.question") {
    petQuestion(params);
    return;
  }
  if (method === "chat.delta" && typeof params.delta === "string") turn.text += params.delta;
  else if (method === "chat.rewind") turn.text = typeof params.text === "string" ? params.text : "";
  else if (method === "chat.steps") turn.steps = Array.isArray(params.steps) ? params.steps : [];
  else return;
  if (shown?.mode === "answer") drawTurn();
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

// `text` as text nodes and links: web addresses open in the browser.
function linked(text) {
  const nodes = [];
  let at = 0;
  for (const match of text.matchAll(/https?:\/\/[^\s<>"'，。、）」』】]+/g)) {
    const url = match[0].replace(/[.,;:!?)\]]+$/, "");
    nodes.push(text.slice(at, match.index));
    nodes.push(el("a", { href: url, onclick: (event) => (event.preventDefault(), openLink(url)) }, url));
    at = match.index + url.length;
  }
  nodes.push(text.slice(at));
  return nodes.filter((node) => node !== "");
}

function openLink(url) {
  invoke("open_bubble_link", { url }).catch((error) => {
    const line = el("p", { className: "message error", role: "alert" }, String(error));
    content.append(line);
    sizeWindow();
  });
}

start().catch(report);
