// The speech bubble's "todo" mode, in three kinds the payload's "todo" names:
//   "due"    the to-do clock announces due to-dos: they are listed (`todo_pending`, longest due first)
//            and the user answers all of them at once (done, in 10 minutes, in an hour, tonight,
//            tomorrow, dismiss) or one of them with its own ✓ (`todo_answer`); the card closes when
//            none is left due. "todo-due" while the bubble shows reads the list again.
//   "today"  today's open to-dos from the menu (`todo_list`), the first five and how many more the
//            to-do page holds.
//   "pick"   which to-do to focus on: the candidates of `todo_focus_state`, each a button that starts a
//            focus round on it (`todo_focus`).
// The nodes are shown at once and filled in when the core answers; a failure shows in the card.
import { invoke } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { clockText, t, tCount } from "./i18n.js";

const SHOWN_TODAY = 5;
const ANSWERS = [
  { action: "snooze10", text: "bubble.todo.snooze10" },
  { action: "snooze60", text: "bubble.todo.snooze60" },
  { action: "tonight", text: "bubble.todo.tonight" },
  { action: "tomorrow", text: "bubble.todo.tomorrow" },
  { action: "dismiss", text: "bubble.todo.dismiss" },
  { action: "done", text: "bubble.todo.done", primary: true },
];

/** The nodes of the "todo" mode for `payload`; `close()` closes the bubble. */
export function todoNodes(payload, { close }) {
  const kind = ["due", "today", "pick"].includes(payload?.todo) ? payload.todo : "due";
  const body = el("div", { className: "todo-body", dataset: { todo: kind } });
  const error = el("p", { className: "message error" });
  const lead = el("p", { className: "message lead" }, t(`bubble.todo.${kind}`));
  const card = { lead, body, error, close };
  const fail = (reason) => (error.textContent = String(reason));
  FILL[kind](card).catch(fail);
  return [lead, body, error];
}

const FILL = {
  async due(card) {
    const due = await invoke("todo_pending");
    drawDue(card, due);
  },
  async today(card) {
    const todos = await invoke("todo_list");
    const today = todos.filter((todo) => todo.group === "today");
    const more = today.length - SHOWN_TODAY;
    if (!today.length) {
      sayOnly(card, t("bubble.todo.nothingToday"));
      return;
    }
    replaceContent(
      card.body,
      el("ul", { className: "todo-list" }, ...today.slice(0, SHOWN_TODAY).map((todo) => el("li", {}, titleOf(todo)))),
      el("p", { className: "message muted" }, tCount("todo.leftToday", today.length)),
      more > 0 ? el("p", { className: "message muted" }, tCount("todo.moreOnPage", more)) : null,
    );
  },
  async pick(card) {
    const state = await invoke("todo_focus_state");
    const candidates = Array.isArray(state?.candidates) ? state.candidates : [];
    const pick = (todo) =>
      el("button", { type: "button", dataset: { id: String(todo.id) }, onclick: () => focus(card, todo) }, todo.title);
    replaceContent(card.body, el("div", { className: "actions todo-pick" }, ...candidates.map(pick)));
  },
};

// Nothing to list: the card says so in one sentence, in place of its lead.
function sayOnly(card, text) {
  card.lead.textContent = text;
  card.body.replaceChildren();
}

async function focus(card, todo) {
  try {
    await invoke("todo_focus", { id: todo.id });
    card.close();
  } catch (error) {
    card.error.textContent = String(error);
  }
}

function titleOf(todo) {
  return el("span", { className: "todo-title" }, todo.title, todo.time ? el("span", { className: "time" }, ` ${clockText(todo.time)}`) : null);
}

function drawDue(card, due) {
  if (!Array.isArray(due) || due.length === 0) {
    sayOnly(card, t("bubble.todo.noneDue"));
    return;
  }
  const ids = due.map((todo) => todo.id);
  const one = (todo) =>
    el(
      "li",
      { dataset: { id: String(todo.id) } },
      titleOf(todo),
      el("button", { type: "button", className: "done-one", title: t("bubble.todo.done"), "aria-label": t("bubble.todo.done"), onclick: () => answer(card, [todo.id], "done") }, "✓"),
    );
  const all = ({ action, text, primary }) =>
    el("button", { type: "button", className: primary ? "primary" : "", dataset: { action }, onclick: () => answer(card, ids, action) }, t(text));
  replaceContent(card.body, el("ul", { className: "todo-list due" }, ...due.map(one)), el("div", { className: "actions" }, ...ANSWERS.map(all)));
}

async function answer(card, ids, action) {
  card.error.textContent = "";
  try {
    const left = await invoke("todo_answer", { ids, action });
    if (Array.isArray(left) && left.length > 0) drawDue(card, left);
    else card.close();
  } catch (error) {
    card.error.textContent = String(error);
  }
}
