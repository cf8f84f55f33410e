// The chat panel's page: the conversations of the active pet, a topic at a time, beside the screen's edge.
//
// Three views share the panel: the conversation (the chosen topic's turns and the question box), the
// topic list (search, reopen, delete) and the translations view, which the screen tools fill. A
// question is `send_chat` with a token of the page's own, with a picture (pasted, or picked and read by
// `chat_image_source`) and files (picked, or handed over from the holding area, their text read in the
// page); while it runs the brain's notifications for that token ("brain-event": "chat.steps",
// "chat.delta", "chat.rewind", "chat.question") draw it as it streams, and Stop cancels it
// (`cancel_chat`). An ended turn is read back from the history, where it now stands with its steps,
// sources, picture and files.
//
// What other parts of the program hand the panel while it is closed waits in the core until the page
// takes it: when the page loads and on "chat-window-open", "chat-files-attached", "chat-snip-attached"
// and "chat-translations". "translations-changed" reads the translations view's list again. The core
// asks "chat-release-check" before it lets a hidden panel go; the page agrees only when nothing is
// being typed or streamed.
import { connected, fileDialog, invoke, listen } from "./bridge.js";
import { base64Bytes, documentText, libraryKind } from "./document_text.js";
import { el, replaceContent } from "./dom.js";
import { loadTexts, t, tCount, timeText } from "./i18n.js";
import { translationsView } from "./translations_view.js";
import { apply, errorText, linked, newTurn, openLink, send as sendTurn, sourceNodes, stepItems, stop } from "./turn.js";

const IMAGE_TYPES = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", gif: "image/gif", bmp: "image/bmp", webp: "image/webp" };
const DOCUMENT_TYPES = ["txt", "md", "pdf", "docx", "html"];

const report = (error) => console.error("chat page:", error);
const $ = (selector) => document.querySelector(selector);

const state = {
  view: "chat", // "chat" | "topics" | "translations"
  pinned: true,
  topic: null, // the shown topic's id, null for a new one
  turns: [],
  focusTurn: null, // a turn to bring into view once drawn
  topics: [],
  query: "",
  live: null, // the question this page runs (turn.js), with its picture's `preview` and its `files`' names
  draft: { image: null, preview: null, files: [] }, // what goes with the next question
  error: "",
};

let ui = null; // the page's fixed parts
let translations = null; // the translations view (translations_view.js)

async function start() {
  await loadTexts();
  document.title = t("panel.title");
  build();
  for (const [name, handle] of Object.entries(events)) listen(name, ({ payload }) => handle(payload));
  await connected();
  const view = await invoke("chat_window_state").catch(() => null);
  state.pinned = view?.pinned ?? true;
  await takeHandOvers();
  if (!state.topic && state.turns.length === 0) await showCurrent();
  draw();
  document.documentElement.dataset.ready = "true";
}

// What the page does with each event it hears.
const events = {
  "chat-window-open": () => takeHandOvers().then(draw, fail),
  "chat-window-close": () => closePanel(),
  "chat-translations": () => takeHandOvers().then(draw, fail),
  // A translation went into the history: the view lists it at once when it shows (it reads the list
  // again each time it comes into view).
  "translations-changed": () => (state.view === "translations" ? translations.refresh() : null),
  "chat-files-attached": () => takeFiles().then(draw, fail),
  "chat-snip-attached": () => takeSnip().then(draw, fail),
  "chat-release-check": () => releaseCheck(),
  "chat-updated": () => refresh().catch(fail),
  "brain-event": (payload) => brainEvent(payload),
};

// ---- The page's frame ------------------------------------------------------------------------------

function iconButton(name, label, onclick) {
  return el("button", { type: "button", className: `icon ${name}`, title: label, "aria-label": label, onclick });
}

function build() {
  const textarea = el("textarea", { rows: 1, placeholder: t("panel.placeholder"), "aria-label": t("panel.placeholder") });
  textarea.addEventListener("input", () => (grow(textarea), drawSend()));
  textarea.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    send();
  });
  textarea.addEventListener("paste", pasted);
  const search = el("input", { type: "search", className: "search", placeholder: t("panel.search"), "aria-label": t("panel.search") });
  search.addEventListener("input", () => {
    state.query = search.value;
    listTopics().catch(fail);
  });
  ui = {
    heading: el("h1", {}),
    pin: iconButton("pin", t("panel.pin"), togglePin),
    tabs: el("nav", { className: "tabs" },
      tab("chat", t("panel.chat")), tab("topics", t("panel.topics")), tab("translations", t("panel.translations"))),
    conversation: el("div", { className: "conversation", "aria-live": "polite" }),
    topics: el("ul", { className: "topic-list" }),
    search,
    error: el("p", { className: "error", role: "alert" }),
    attachments: el("div", { className: "attachments" }),
    textarea,
    send: el("button", { type: "button", className: "send", title: t("panel.send"), "aria-label": t("panel.send"), onclick: send }, "↑"),
    stop: el("button", { type: "button", className: "stop", title: t("panel.stop"), "aria-label": t("panel.stop"), onclick: stopTurn }, "■"),
    dialog: el("div", { className: "overlay", hidden: true }),
  };
  const header = el("header", { className: "bar" },
    ui.heading,
    iconButton("new", t("panel.newTopic"), newTopic),
    ui.pin,
    iconButton("close", t("panel.close"), closePanel));
  const composer = el("footer", { className: "composer" },
    ui.attachments,
    el("div", { className: "box" },
      iconButton("picture", t("panel.pickPicture"), pickPicture),
      iconButton("file", t("panel.attachFiles"), pickFiles),
      textarea, ui.send, ui.stop),
    ui.error);
  ui.views = {
    chat: el("section", { className: "view chat-view" }, ui.conversation, composer),
    topics: el("section", { className: "view topics-view" }, ui.search, ui.topics),
    // The active tab names the view: no heading of its own says it again.
    translations: el("section", { className: "view translations-view" }),
  };
  const list = el("div", { className: "translations", dataset: { empty: "true" } });
  ui.views.translations.append(list);
  translations = translationsView(list, fail);
  document.body.append(el("main", { id: "panel" }, header, ui.tabs, ...Object.values(ui.views), ui.dialog));
}

function tab(view, label) {
  return el("button", { type: "button", className: "tab", dataset: { view }, onclick: () => switchView(view) }, label);
}

function grow(textarea) {
  textarea.style.height = "auto";
  textarea.style.height = `${Math.min(textarea.scrollHeight, 180)}px`;
}

function fail(error) {
  state.error = errorText(error);
  draw();
}

function draw() {
  ui.heading.textContent = t("panel.title");
  for (const [name, view] of Object.entries(ui.views)) view.hidden = name !== state.view;
  for (const button of ui.tabs.children) button.classList.toggle("active", button.dataset.view === state.view);
  ui.pin.classList.toggle("on", state.pinned);
  ui.pin.setAttribute("aria-pressed", String(state.pinned));
  ui.error.textContent = state.error;
  drawConversation();
  drawAttachments();
  drawSend();
  drawTopics();
}

async function switchView(view) {
  state.view = view;
  state.error = "";
  if (view === "topics") await listTopics().catch(fail);
  if (view === "translations") await translations.refresh();
  invoke("chat_window_remember_view", { translations: view === "translations" }).catch(report);
  draw();
  if (view === "topics") ui.search.focus();
  if (view === "chat") ui.textarea.focus();
}

// ---- Hand-overs ------------------------------------------------------------------------------------

async function takeHandOvers() {
  if (await invoke("take_translations_request")) {
    state.view = "translations";
    await translations.refresh();
  }
  const opened = await invoke("take_chat_turn");
  if (opened) {
    state.view = "chat";
    await showTopic(opened[0], opened[1]);
  }
  await takeFiles();
  await takeSnip();
}

// Files from the holding area: pictures become the question's picture, documents are read as text.
async function takeFiles() {
  const paths = await invoke("take_pending_chat_files");
  for (const path of paths) await addPath(path).catch(fail);
  if (paths.length > 0) state.view = "chat";
}

async function takeSnip() {
  const snip = await invoke("take_pending_snip_image");
  if (!snip) return;
  state.draft.image = snip.data;
  state.draft.preview = snip.preview;
  if (snip.draftText && ui.textarea.value.trim() === "") ui.textarea.value = snip.draftText;
  state.view = "chat";
}

function releaseCheck() {
  const typing = ui.textarea.value.trim() !== "" || state.draft.image || state.draft.files.length > 0;
  if (typing || (state.live && !state.live.done)) return;
  invoke("chat_window_release").catch(report);
}

// ---- Topics ----------------------------------------------------------------------------------------

// Reads of a topic may cross (a "chat-updated" while the user picks another topic): the last one asked
// for is the one shown.
let reads = 0;

async function showCurrent() {
  const read = ++reads;
  const current = await invoke("current_chat_topic").catch(() => null);
  if (read !== reads) return;
  state.topic = current?.id ?? null;
  state.turns = current?.turns ?? [];
}

// No topic shown, and no read under way shows one.
function forget() {
  reads += 1;
  state.topic = null;
  state.turns = [];
}

async function showTopic(id, turn = null) {
  const read = ++reads;
  state.topic = id; // what a refresh meanwhile reads again
  const turns = await invoke("chat_topic_turns", { id });
  if (read !== reads) return;
  state.turns = turns;
  state.focusTurn = turn;
  state.live = null;
}

async function listTopics() {
  const query = state.query;
  const topics = await invoke("chat_topics", { query });
  if (query !== state.query) return;
  state.topics = topics;
  drawTopics();
}

// Another window or a turn changed the history: the lists follow, a streaming answer is left alone.
async function refresh() {
  if (state.view === "topics") await listTopics();
  if (state.live && !state.live.done) return;
  if (state.topic !== null) await showTopic(state.topic).catch(showCurrent);
  else await showCurrent();
  draw();
}

// The chosen topic becomes the one the next question continues.
async function reopen(topic) {
  state.error = "";
  try {
    await showTopic(topic.id);
    state.view = "chat";
    await invoke("reopen_chat_topic", { id: topic.id });
  } catch (error) {
    state.error = errorText(error);
  }
  draw();
}

function dayTime(at) {
  const when = new Date(at);
  const today = new Date().toDateString() === when.toDateString();
  if (today) return timeText(when);
  return new Intl.DateTimeFormat(document.documentElement.lang || undefined, { month: "short", day: "numeric" }).format(when);
}

function drawTopics() {
  const items = state.topics.map((topic) =>
    el("li", { className: `topic${topic.id === state.topic ? " current" : ""}`, dataset: { id: String(topic.id) } },
      el("button", { type: "button", className: "open", onclick: () => reopen(topic) },
        el("span", { className: "name" }, topic.title || t("panel.untitled")),
        el("span", { className: "meta" }, `${dayTime(topic.lastAt)} · ${tCount("panel.turns", topic.turns)}`)),
      iconButton("delete", t("panel.delete"), () => askDelete(topic))));
  replaceContent(ui.topics, ...items);
  if (items.length === 0) ui.topics.append(el("li", { className: "empty muted" }, t(state.query.trim() ? "panel.noMatch" : "panel.noTopics")));
}

// Deleting asks first; a topic the planner made reminders from asks whether they go too.
async function askDelete(topic) {
  let tasks;
  try {
    tasks = await invoke("linked_topic_tasks", { id: topic.id });
  } catch (error) {
    return fail(error);
  }
  const expected = tasks.map((task) => task.id);
  const choices = tasks.length > 0
    ? [["cancel", t("panel.cancel")], ["keep", t("panel.keepReminders")], ["remove", t("panel.removeReminders")]]
    : [["cancel", t("panel.cancel")], ["keep", t("panel.delete")]];
  const body = [el("p", { className: "title" }, t("panel.deleteAsk", { title: topic.title || t("panel.untitled") }))];
  if (tasks.length > 0) {
    body.push(el("p", {}, t("panel.linkedReminders")), el("ul", { className: "tasks" }, ...tasks.map((task) => el("li", {}, task.name))));
  }
  const choice = await ask(body, choices);
  if (choice === "cancel") return;
  try {
    await invoke("delete_chat_topic", { id: topic.id, removeTasks: choice === "remove", expected });
    if (state.topic === topic.id) forget();
    await listTopics();
  } catch (error) {
    state.error = errorText(error);
  }
  draw();
}

// A small dialog over the panel: resolves with the chosen button's name.
function ask(body, choices) {
  return new Promise((resolve) => {
    const answer = (name) => {
      ui.dialog.hidden = true;
      replaceContent(ui.dialog);
      resolve(name);
    };
    const buttons = choices.map(([name, label], at) =>
      el("button", { type: "button", className: at === choices.length - 1 ? `primary ${name}` : name, dataset: { choice: name }, onclick: () => answer(name) }, label));
    replaceContent(ui.dialog, el("div", { className: "dialog", role: "alertdialog" }, ...body, el("div", { className: "actions" }, ...buttons)));
    ui.dialog.hidden = false;
    buttons[buttons.length - 1].focus();
  });
}

// ---- The conversation ------------------------------------------------------------------------------

function drawConversation() {
  const nodes = state.turns.flatMap((turn) => turnNodes(turn));
  if (state.live) nodes.push(...liveNodes(state.live));
  if (nodes.length === 0) nodes.push(el("div", { className: "welcome" }, el("p", {}, t("panel.empty"))));
  const stuck = ui.conversation.scrollHeight - ui.conversation.scrollTop - ui.conversation.clientHeight < 40;
  replaceContent(ui.conversation, ...nodes);
  const focus = state.focusTurn === null ? null : ui.conversation.querySelector(`[data-turn="${state.focusTurn}"]`);
  if (focus) {
    focus.scrollIntoView({ block: "center" });
    state.focusTurn = null;
  } else if (stuck || state.live) {
    ui.conversation.scrollTop = ui.conversation.scrollHeight;
  }
}

// The question as the user sees it: the stored markers before it are shown as the picture and files.
function questionText(question) {
  return question.replace(/^(［截图］|［图片］)?(［文件：[^］]*］)?/u, "");
}

function turnNodes(turn) {
  const files = (turn.files ?? []).map((file) => file.name);
  const picture = turn.thumbnail
    ? el("img", { className: "thumb", src: turn.thumbnail, alt: t("panel.picture"), title: t("panel.openPicture"), onclick: () => openPicture(turn.id) })
    : null;
  return [
    userMessage(questionText(turn.question), picture, files, turn.id),
    petMessage({ text: turn.answer, steps: turn.steps, sources: turn.sources, done: true, at: turn.at }),
  ];
}

function liveNodes(live) {
  const picture = live.preview ? el("img", { className: "thumb", src: live.preview, alt: t("panel.picture") }) : null;
  return [userMessage(live.question, picture, live.files, null), petMessage(live)];
}

function userMessage(text, picture, files, id) {
  return el("div", { className: "message user", dataset: id === null ? {} : { turn: String(id) } },
    picture,
    files.length > 0 ? el("ul", { className: "files" }, ...files.map((name) => el("li", {}, name))) : null,
    text ? el("div", { className: "text" }, text) : null);
}

function petMessage(turn) {
  const steps = stepItems(turn.steps, turn.done);
  const waiting = !turn.done && turn.text === "";
  const answer = waiting
    ? el("div", { className: "text muted" }, t("panel.thinking"))
    : turn.text !== "" ? el("div", { className: `text${turn.done ? "" : " streaming"}` }, ...linked(turn.text, follow)) : null;
  return el("div", { className: `message pet${turn.done ? "" : " live"}` },
    steps.length > 0 ? el("ul", { className: "steps" }, ...steps) : null,
    answer,
    ...(turn.questions ?? []).map((question) => question.node),
    sourceList(turn.sources),
    turn.error ? el("p", { className: "error" }, errorText(turn.error)) : null);
}

function sourceList(sources) {
  const nodes = sourceNodes(sources, t("panel.sources"), follow);
  return nodes.length > 0 ? el("div", { className: "sources" }, ...nodes) : null;
}

// A web address opened in the browser; the core's refusal shows under the question box.
function follow(url) {
  openLink(url).catch(fail);
}

async function openPicture(turn) {
  let source;
  try {
    source = await invoke("chat_image", { turn });
  } catch (error) {
    return fail(error);
  }
  const close = () => {
    ui.dialog.hidden = true;
    replaceContent(ui.dialog);
  };
  replaceContent(ui.dialog, el("div", { className: "full-picture", onclick: close },
    el("img", { src: source, alt: t("panel.picture") }),
    iconButton("close", t("panel.close"), close)));
  ui.dialog.hidden = false;
}

// ---- The question box ------------------------------------------------------------------------------

function drawAttachments() {
  const { draft } = state;
  const picture = draft.preview
    ? el("div", { className: "attached picture" },
      el("img", { src: draft.preview, alt: t("panel.picture") }),
      iconButton("remove", t("panel.removePicture"), () => ((draft.image = draft.preview = null), draw())))
    : null;
  const files = draft.files.map((file) =>
    el("div", { className: "attached file" }, el("span", { className: "name" }, file.name),
      iconButton("remove", t("panel.removeFile", { name: file.name }), () => ((draft.files = draft.files.filter((each) => each !== file)), draw()))));
  replaceContent(ui.attachments, picture, ...files);
  ui.attachments.hidden = !picture && files.length === 0;
}

function drawSend() {
  const running = Boolean(state.live && !state.live.done);
  ui.send.hidden = running;
  ui.stop.hidden = !running;
  ui.stop.disabled = running && state.live.stopping;
  ui.send.disabled = ui.textarea.value.trim() === "";
}

function pasted(event) {
  const file = [...(event.clipboardData?.files ?? [])].find((each) => each.type.startsWith("image/"));
  if (!file) return;
  event.preventDefault();
  const reader = new FileReader();
  reader.onload = () => {
    state.draft.preview = String(reader.result);
    state.draft.image = state.draft.preview.split(",")[1] ?? null;
    draw();
  };
  reader.readAsDataURL(file);
}

const extension = (path) => (path.match(/\.([^./]+)$/)?.[1] ?? "").toLowerCase();
const baseName = (path) => path.split("/").pop();

async function pickPicture() {
  state.error = "";
  try {
    const path = await fileDialog({ kind: "open_file", title: t("panel.pickPicture"), filters: [{ name: t("panel.pictures"), extensions: Object.keys(IMAGE_TYPES) }] });
    if (path) await addPath(path);
  } catch (error) {
    state.error = errorText(error);
  }
  draw();
}

async function pickFiles() {
  state.error = "";
  try {
    const paths = await fileDialog({ kind: "open_files", title: t("panel.attachFiles"), filters: [{ name: t("panel.documents"), extensions: DOCUMENT_TYPES }] });
    for (const path of paths ?? []) await addPath(path);
  } catch (error) {
    state.error = errorText(error);
  }
  draw();
}

// A file by its path: a picture becomes the question's picture, a document goes with it as its text.
async function addPath(path) {
  const kind = extension(path);
  if (IMAGE_TYPES[kind]) {
    const data = await invoke("chat_image_source", { path });
    state.draft.image = data;
    state.draft.preview = `data:${IMAGE_TYPES[kind]};base64,${data}`;
    return;
  }
  const name = baseName(path);
  if (!libraryKind(name)) throw t("host.fileBad");
  const text = await documentText(name, base64Bytes(await invoke("library_source", { path })));
  state.draft.files = [...state.draft.files.filter((file) => file.name !== name), { name, text }];
}

async function send() {
  const question = ui.textarea.value;
  if (question.trim() === "" || (state.live && !state.live.done)) return;
  const { image, preview, files } = state.draft;
  const live = newTurn("panel", question, { preview, files: files.map((file) => file.name) });
  state.live = live;
  state.draft = { image: null, preview: null, files: [] };
  state.error = "";
  state.view = "chat";
  ui.textarea.value = "";
  grow(ui.textarea);
  draw();
  const result = await sendTurn(live, { image, files: files.length > 0 ? files : null });
  // The ended turn is read back from the history, where it stands with its picture and files.
  if (state.live === live && Number.isInteger(result?.topicId)) {
    state.live = null;
    await showTopic(result.topicId).catch(fail);
  }
  draw();
}

// Stops the running turn: the Stop button waits, disabled, for `send_chat` to end with "stopped"; the
// core's refusal shows under the question box.
function stopTurn() {
  const live = state.live;
  stop(live, () => (live.stopError === null ? drawSend() : fail(live.stopError)));
}

// The brain's notifications for the running turn; a question the pet asks back comes with it.
function brainEvent(payload) {
  if (apply(state.live, payload)) drawConversation();
}

// ---- The window ------------------------------------------------------------------------------------

async function newTopic() {
  try {
    await invoke("new_topic");
    forget();
    state.live = null;
    state.view = "chat";
    state.error = "";
  } catch (error) {
    state.error = errorText(error);
  }
  draw();
  ui.textarea.focus();
}

async function togglePin() {
  const on = !state.pinned;
  try {
    await invoke("pin_chat_window", { on });
    state.pinned = on;
  } catch (error) {
    // The flag is kept even when the window is not there to float.
    state.pinned = on;
    report(error);
  }
  draw();
}

function closePanel() {
  invoke("hide_chat_window", {}).catch(fail);
}

start().catch(report);
