// One chat turn as the pages run it: the speech bubble and the chat panel ask the brain the same way and
// draw its answer with the same parts, each in its own layout.
//
// A turn is a plain object: {token, question, text, steps, sources, questions, done, error, stopping,
// stopError} and whatever the page adds. `send` asks `send_chat` with the turn's token; while it runs,
// `apply` takes the brain's notifications for that token ("brain-event": "chat.delta", "chat.rewind",
// "chat.steps", "chat.question"), `stop` asks `cancel_chat`, and the call's end (an answer, an error,
// "stopped") ends the turn (`end`). A question the pet asks during the turn gets a box of its own
// (`answer_question`) for as long as the turn runs: the brain waits for its answer only that long, so an
// unanswered question goes with every end of the turn and an answered one stays, as the history keeps
// it with the turn.
//
// The drawing the pages share: the steps (`stepItems`), the sources (`sourceNodes`) and web addresses in
// text as links (`linked`), each link opened through `openLink`; the page says what a refused link shows.
import { invoke } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { t } from "./i18n.js";

// A token of the page's own for a turn: `prefix` names the page.
export function newToken(prefix) {
  const random = globalThis.crypto?.randomUUID?.() ?? `${Math.random().toString(36).slice(2)}${Math.random().toString(36).slice(2)}`;
  return `${prefix}-${random}`;
}

// A running turn for `question` (as typed), with a new token; `more` adds the page's own keys.
export function newTurn(prefix, question, more = {}) {
  return {
    token: newToken(prefix),
    question,
    text: "",
    steps: [],
    sources: [],
    questions: [],
    done: false,
    error: null,
    stopping: false,
    stopError: null,
    ...more,
  };
}

// Asks the turn's question (`send_chat` with its token, the question, the page's clock and `args`, which
// the page fills in its own order) and ends the turn with the outcome. Resolves with the call's result,
// null when it failed.
export async function send(turn, args) {
  try {
    const result = await invoke("send_chat", { token: turn.token, text: turn.question, at: Date.now(), ...args });
    end(turn, { result });
    return result;
  } catch (error) {
    end(turn, { error });
    return null;
  }
}

// The end of a turn: the answer's final text, steps and sources, or the error (a text: "stopped" after a
// stop). The pet's unanswered questions go; the answered ones stay.
export function end(turn, { result = null, error } = {}) {
  if (error !== undefined) {
    turn.error = String(error);
  } else if (result && typeof result === "object") {
    if (typeof result.text === "string") turn.text = result.text;
    if (Array.isArray(result.steps)) turn.steps = result.steps;
    if (Array.isArray(result.sources)) turn.sources = result.sources;
  }
  turn.done = true;
  turn.questions = turn.questions.filter((each) => each.answer !== null);
}

// A brain notification ("brain-event" {method, params}) applied to `turn` while it runs: what changed,
// "text", "steps" or "question" (the new question is the last of `turn.questions`), or null when the
// notification is not this turn's or changes nothing. `replied(question)` is called once an answer to a
// question was taken or refused and its box drawn again.
export function apply(turn, payload, { replied = () => {} } = {}) {
  const params = payload?.params ?? {};
  if (!turn || turn.done || params.token !== turn.token) return null;
  switch (payload?.method) {
    case "chat.delta":
      if (typeof params.delta !== "string") return null;
      turn.text += params.delta;
      return "text";
    case "chat.rewind":
      turn.text = typeof params.text === "string" ? params.text : "";
      return "text";
    case "chat.steps":
      turn.steps = Array.isArray(params.steps) ? params.steps : [];
      return "steps";
    case "chat.question":
      return petQuestion(turn, params, replied) ? "question" : null;
    default:
      return null;
  }
}

// Stops the running turn: the turn is "stopping" until `send_chat` ends with "stopped". `changed` is
// called when the turn starts stopping and when the core refuses (`stopError`, the turn runs on).
export async function stop(turn, changed) {
  if (!turn || turn.done || turn.stopping) return;
  turn.stopping = true;
  turn.stopError = null;
  changed();
  try {
    await invoke("cancel_chat", { token: turn.token });
  } catch (error) {
    turn.stopping = false;
    turn.stopError = String(error);
    changed();
  }
}

// The words of a turn's error: the known reasons' texts, any other text as it is (already the user's
// language).
export function errorText(reason) {
  const known = { crash: "bubble.error.crash", disabled: "bubble.error.disabled", stopped: "bubble.error.stopped", timeout: "bubble.error.timeout" };
  const text = String(reason ?? "");
  return known[text] ? t(known[text]) : text;
}

// ---- The pet's questions --------------------------------------------------------------------------------

// The brain asked the user something ("chat.question" {id, question, options?}): {id, question, options,
// answer, error, sending, owner (the turn), node, box, controls, enable}. Its node is made once and only
// redrawn when its state changes, so a half-typed answer survives the streaming around it. False for a
// question without an id or one already asked.
function petQuestion(turn, params, replied) {
  const id = String(params.id ?? "");
  if (id === "" || turn.questions.some((each) => each.id === id)) return false;
  const options = Array.isArray(params.options) ? params.options.map(String).filter((option) => option !== "") : [];
  const question = { id, question: String(params.question ?? ""), options, answer: null, error: null, sending: false, owner: turn, replied };
  question.node = el("div", { className: "pet-question", role: "group" });
  question.box = options.length > 0 ? choiceBox(question) : answerBox(question);
  turn.questions.push(question);
  drawQuestion(question);
  return true;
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
  question.replied(question);
}

// ---- Steps, sources, links ------------------------------------------------------------------------------

// The brain's steps as list items: done, running (a step still running when the turn ended is only shown
// as ended), or failed with the reason the brain or the core gave. A step is a name or {title | label |
// name | tool, status, reason}.
export function stepItems(steps, done) {
  return (Array.isArray(steps) ? steps : []).map((step) => {
    const title = typeof step === "string" ? step : String(step?.title ?? step?.label ?? step?.name ?? step?.tool ?? "");
    const failed = step?.status === "failed";
    const state = failed ? "failed" : step?.status === "running" ? (done ? "ended" : "running") : "";
    const reason = failed && typeof step.reason === "string" && step.reason !== "" ? el("span", { className: "reason" }, step.reason) : null;
    return el("li", { className: state }, el("span", { className: "name" }, title), reason);
  });
}

// The answer's sources under `title`, each a string (a web address, or a name) or {title, url}: links
// where they have a web address, opened with `open(url)`. None when no source has a name.
export function sourceNodes(sources, title, open) {
  const items = (Array.isArray(sources) ? sources : []).map((source) => sourceItem(source, open)).filter((item) => item !== null);
  if (items.length === 0) return [];
  return [el("p", { className: "title" }, title), el("ul", { className: "links" }, ...items)];
}

function sourceItem(source, open) {
  const url = String((typeof source === "string" ? source : source?.url) ?? "").trim();
  const title = String((typeof source === "string" ? null : source?.title) ?? "").trim() || url;
  if (title === "") return null;
  if (!/^https?:\/\/\S+$/.test(url)) return el("li", { className: "plain" }, title);
  return el("li", {}, el("a", { href: url, title: url, onclick: (event) => (event.preventDefault(), open(url)) }, title));
}

// `text` as text nodes and links: web addresses open with `open(url)`; the punctuation that ends a
// sentence after an address is not part of it.
export function linked(text, open) {
  const nodes = [];
  let at = 0;
  for (const match of text.matchAll(/https?:\/\/[^\s<>"'，。、）」』】]+/g)) {
    const url = match[0].replace(/[.,;:!?)\]]+$/, "");
    nodes.push(text.slice(at, match.index), el("a", { href: url, onclick: (event) => (event.preventDefault(), open(url)) }, url));
    at = match.index + url.length;
  }
  nodes.push(text.slice(at));
  return nodes.filter((node) => node !== "");
}

// Opens a web address in the browser; rejects with the core's refusal.
export function openLink(url) {
  return invoke("open_bubble_link", { url });
}
