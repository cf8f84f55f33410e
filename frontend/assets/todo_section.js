// The Quimbly window's to-do section: the user's to-dos in three lists, today's, the upcoming ones and
// the done ones, as the core orders them (`todo_list`).
//
// A to-do is added with a title and, when the user wants, a date, an alert time and a repeat; the core
// checks them and its refusal shows under the form. An open to-do is completed with its box (a repeating
// one moves on to its next day and stays), put back to today or to later, focused on (the focus timer
// starts a round on it, `todo_focus`), renamed in place and removed; a done one is opened again. Dragging
// an open to-do onto another puts it in front of that one, in that one's list; dropping it on a list's
// empty room puts it last there (`todo_move`).
//
// The planner sends what the user writes to the brain (`todo_plan`), which proposes to-dos: split into
// steps, or a day planned. The drafts show as rows the user edits and picks; the picked ones are added
// one by one with `todo_add`. Nothing is added before the user says so.
//
// "todos-changed" (any change, the brain's and the clock's too) reads the lists again; what the user is
// typing, the drafts and a title being renamed stay.
import { invoke } from "./bridge.js";
import { el, redrawKeepingFocus } from "./dom.js";
import { clockText, t, tCount } from "./i18n.js";

const GROUPS = [
  { id: "today", title: "main.todo.today", empty: "main.todo.emptyToday" },
  { id: "later", title: "main.todo.upcoming", empty: "main.todo.emptyUpcoming" },
  { id: "done", title: "main.todo.done", empty: "main.todo.emptyDone" },
];
const REPEATS = ["", "daily", "weekdays", "weekly"];

export const todoSection = {
  id: "todo",
  styles: "/assets/todo_section.css",
  mount: mountTodoSection,
  events: {
    // The to-dos show no pets: a change of them leaves what the user is typing as it is.
    "library-changed": () => {},
    // Any change of the to-dos, the brain's and the clock's too.
    "todos-changed": (part) => part.refresh(),
  },
};

/**
 * Builds the section in `container`. `notify(text)` says on the page what went well; `clearMessages()`
 * takes the page's messages away as an action begins. Returns {refresh()}, which reads the lists again.
 */
function mountTodoSection(container, { notify, clearMessages }) {
  const state = {
    todos: [],
    focused: null, // the id of the to-do the focus timer works on
    loaded: false,
    form: { title: "", day: "", time: "", repeat: "" },
    renaming: null, // {id, title}
    plan: { text: "", drafts: null, working: false, ready: true },
    errors: new Map(), // where -> the core's refusal
    dragged: null, // the id of the to-do being dragged
    asked: 0,
  };

  const errorAt = (where) => el("p", { className: "field-error", role: "alert", dataset: { for: where } }, state.errors.get(where) ?? "");

  // Runs one action of the user: the page's messages and the refusal at `where` go first; a refusal
  // shows at `where`.
  async function act(where, work) {
    clearMessages();
    state.errors.delete(where);
    try {
      await work();
    } catch (error) {
      state.errors.set(where, String(error));
      render();
    }
  }

  async function refresh() {
    const number = ++state.asked;
    try {
      const [todos, focus] = await Promise.all([invoke("todo_list"), invoke("todo_focus_state").catch(() => null)]);
      if (number !== state.asked) return;
      state.todos = Array.isArray(todos) ? todos : [];
      state.focused = focus?.current?.id ?? null;
      state.loaded = true;
      state.errors.delete("load");
    } catch (error) {
      state.errors.set("load", String(error));
    }
    render();
  }

  async function readiness() {
    state.plan.ready = await invoke("todo_ai_ready").catch(() => true);
    render();
  }

  function render() {
    redrawKeepingFocus(container, () =>
      container.replaceChildren(lists.addForm(), errorAt("load"), ...GROUPS.map(lists.groupPart), plan.planner()),
    );
  }

  const section = { container, state, notify, errorAt, act, render, refresh };
  const lists = todoLists(section, todoChanges(section));
  const plan = todoPlanner(section);
  render();
  refresh();
  readiness();
  return { refresh };
}

// An empty date or time field as the user reads it: "No date" (the text of `key`), never a date. WebKit
// draws an empty field with today's date (or a time) in grey, which reads as a value: a to-do added so
// went undated into "Upcoming" while the user took it for today's. While the field is empty and not
// being typed in, what it draws is hidden and the words stand in its place; the value is always what is
// shown.
function emptyReads(input, key) {
  const wrap = el("span", { className: "date-field" }, input, el("span", { className: "no-date", "aria-hidden": "true" }, t(key)));
  const follow = () => (wrap.dataset.empty = String(input.value === ""));
  input.addEventListener("input", follow);
  input.addEventListener("change", follow);
  follow();
  return wrap;
}

// ---- The lists, each to-do with its actions --------------------------------------------------------

function todoLists({ state, errorAt, act, render }, changes) {
  const dragging = todoDragging({ state, act, render }, changes);
  const { add, complete, reopen, startRenaming, stopRenaming, rename, removeTodo, focusOn, move } = changes;

  function addForm() {
    const form = state.form;
    const field = (key, props) =>
      el("input", { ...props, value: form[key], dataset: { focusKey: `new-${key}` }, oninput: (event) => (form[key] = event.target.value) });
    const repeat = el(
      "select",
      { id: "todo-new-repeat", dataset: { focusKey: "new-repeat" }, onchange: (event) => (form.repeat = event.target.value) },
      ...REPEATS.map((word) => el("option", { value: word }, t(`main.todo.repeat.${word || "none"}`))),
    );
    repeat.value = form.repeat;
    return el(
      "form",
      { className: "todo-add", onsubmit: (event) => (event.preventDefault(), act("add", add)) },
      field("title", { id: "todo-new-title", type: "text", placeholder: t("main.todo.newTitle"), "aria-label": t("main.todo.newTitle"), maxLength: 400 }),
      el(
        "div",
        { className: "when" },
        el("label", {}, t("main.todo.day"), emptyReads(field("day", { id: "todo-new-day", type: "date" }), "main.todo.noDate")),
        el("label", {}, t("main.todo.time"), emptyReads(field("time", { id: "todo-new-time", type: "time" }), "main.todo.noTime")),
        el("label", {}, t("main.todo.repeat"), repeat),
        el("button", { type: "submit", id: "todo-add", className: "primary" }, t("main.todo.add")),
      ),
      errorAt("add"),
    );
  }

  function groupPart(group) {
    const todos = state.todos.filter((todo) => todo.group === group.id);
    const open = group.id !== "done";
    const part = el(
      "section",
      { className: "todo-group", dataset: { group: group.id } },
      el("h3", {}, t(group.title), el("span", { className: "count" }, String(todos.length))),
      group.id === "today" && todos.length > 1 ? el("p", { className: "hint" }, t("main.todo.dragHint")) : null,
      el("ul", { className: "todos", dataset: { group: group.id } }, ...todos.map((todo) => item(todo, group.id))),
      state.loaded && todos.length === 0 ? el("p", { className: "empty" }, t(group.empty)) : null,
    );
    if (open) dragging.listTarget(part, group.id);
    return part;
  }

  function item(todo, group) {
    const open = group !== "done";
    const box = el("input", {
      type: "checkbox",
      className: "complete",
      checked: !open,
      "aria-label": t(open ? "main.todo.complete" : "main.todo.reopen", { title: todo.title }),
      onchange: () => act(`todo:${todo.id}`, () => (open ? complete(todo) : reopen(todo))),
    });
    const renaming = state.renaming?.id === todo.id;
    const row = el(
      "li",
      {
        className: "todo",
        draggable: open && !renaming,
        dataset: { id: String(todo.id), due: String(todo.due), focused: String(todo.id === state.focused) },
      },
      box,
      el("div", { className: "about" }, renaming ? renameField(todo) : titleLine(todo), metaLine(todo)),
      el("div", { className: "actions" }, ...itemActions(todo, group, renaming)),
      errorAt(`todo:${todo.id}`),
    );
    if (open) dragging.draggableRow(row, todo, group);
    return row;
  }

  function titleLine(todo) {
    return el("span", { className: "title", ondblclick: () => todo.doneAt === null && startRenaming(todo) }, todo.title);
  }

  function metaLine(todo) {
    const parts = [];
    if (todo.due) parts.push(el("span", { className: "badge due" }, t("main.todo.due")));
    if (todo.id === state.focused) parts.push(el("span", { className: "badge focused" }, t("main.todo.focusing")));
    if (todo.carried) parts.push(el("span", { className: "carried" }, t("main.todo.carried", { day: todo.day })));
    else if (todo.day && todo.group !== "today") parts.push(el("span", { className: "day" }, todo.day));
    if (todo.time) parts.push(el("span", { className: "time", title: t("main.todo.time") }, `${t("main.todo.time")} ${clockText(todo.time)}`));
    if (todo.repeat) parts.push(el("span", { className: "repeat" }, `↻ ${t(`main.todo.repeat.${todo.repeat}`)}`));
    if (todo.tomatoes > 0) parts.push(el("span", { className: "tomatoes" }, tCount("todo.tomatoes", todo.tomatoes)));
    return parts.length ? el("div", { className: "meta" }, ...parts) : null;
  }

  function itemActions(todo, group, renaming) {
    const button = (name, text, work) => el("button", { type: "button", className: name, onclick: () => act(`todo:${todo.id}`, work) }, text);
    if (renaming) {
      return [
        button("save", t("main.todo.save"), () => rename(todo)),
        el("button", { type: "button", className: "cancel", onclick: () => stopRenaming(todo) }, t("main.todo.cancel")),
      ];
    }
    const remove = button("remove", t("main.todo.remove"), () => removeTodo(todo));
    if (group === "done") return [remove];
    return [
      todo.id === state.focused ? null : button("focus", t("main.todo.focus"), () => focusOn(todo)),
      group === "today"
        ? button("to-later", t("main.todo.toLater"), () => move(todo.id, false, null))
        : button("to-today", t("main.todo.toToday"), () => move(todo.id, true, null)),
      button("rename", t("main.todo.edit"), async () => startRenaming(todo)),
      remove,
    ];
  }

  function renameField(todo) {
    const input = el("input", {
      type: "text",
      className: "rename-title",
      value: state.renaming.title,
      "aria-label": t("main.todo.edit"),
      dataset: { focusKey: `rename-${todo.id}` },
      oninput: (event) => (state.renaming.title = event.target.value),
      onkeydown: (event) => {
        if (event.key === "Enter" && !event.isComposing) act(`todo:${todo.id}`, () => rename(todo));
        if (event.key === "Escape") stopRenaming(todo);
      },
    });
    return input;
  }

  return { addForm, groupPart };
}

// ---- Dragging a to-do in front of another, or to a list -------------------------------------------

function todoDragging({ state, act, render }, { move }) {
  function draggableRow(row, todo, group) {
    row.addEventListener("dragstart", (event) => {
      state.dragged = todo.id;
      event.dataTransfer.setData("text/plain", String(todo.id));
      event.dataTransfer.effectAllowed = "move";
      row.classList.add("dragging");
    });
    row.addEventListener("dragend", () => {
      state.dragged = null;
      row.classList.remove("dragging");
    });
    row.addEventListener("dragover", (event) => {
      if (state.dragged === null || state.dragged === todo.id) return;
      event.preventDefault();
      row.classList.add("drop-before");
    });
    row.addEventListener("dragleave", () => row.classList.remove("drop-before"));
    row.addEventListener("drop", (event) => {
      event.stopPropagation();
      drop(event, group, todo.id);
    });
  }

  // Dropped anywhere in an open list's part but on a to-do (its heading, its empty room): last there.
  function listTarget(part, group) {
    part.addEventListener("dragover", (event) => state.dragged !== null && event.preventDefault());
    part.addEventListener("drop", (event) => drop(event, group, null));
  }

  function drop(event, group, before) {
    event.preventDefault();
    const id = state.dragged ?? Number(event.dataTransfer.getData("text/plain"));
    state.dragged = null;
    if (!Number.isInteger(id) || id === before) return render();
    act(`todo:${id}`, () => move(id, group === "today", before));
  }

  return { draggableRow, listTarget };
}

// ---- Changing a to-do ------------------------------------------------------------------------------

function todoChanges({ container, state, notify, act, render, refresh }) {
  async function add() {
    const { title, day, time, repeat } = state.form;
    const todo = await invoke("todo_add", { fields: { title, day: day || null, time: time || null, repeat: repeat || null } });
    state.form = { title: "", day: "", time: "", repeat: "" };
    notify(t("main.todo.added", { title: todo.title }));
    await refresh();
  }

  // The rename given up: its refusal goes with it.
  function stopRenaming(todo) {
    state.renaming = null;
    state.errors.delete(`todo:${todo.id}`);
    render();
  }

  function startRenaming(todo) {
    state.renaming = { id: todo.id, title: todo.title };
    render();
    container.querySelector(`li[data-id="${todo.id}"] .rename-title`)?.focus();
  }

  async function complete(todo) {
    const after = await invoke("todo_complete", { id: todo.id });
    notify(t(after.doneAt === null ? "main.todo.advanced" : "main.todo.completed", { title: todo.title, day: after.day ?? "" }));
    await refresh();
  }

  async function reopen(todo) {
    await invoke("todo_reopen", { id: todo.id });
    await refresh();
  }

  async function rename(todo) {
    await invoke("todo_update", { id: todo.id, fields: { title: state.renaming.title } });
    state.renaming = null;
    await refresh();
  }

  async function removeTodo(todo) {
    await invoke("todo_remove", { id: todo.id });
    notify(t("main.todo.removed", { title: todo.title }));
    await refresh();
  }

  async function focusOn(todo) {
    await invoke("todo_focus", { id: todo.id });
    notify(t("main.todo.focusStarted", { title: todo.title }));
    await refresh();
  }

  async function move(id, today, before) {
    await invoke("todo_move", { id, today, before });
    await refresh();
  }

  return { add, complete, reopen, startRenaming, stopRenaming, rename, removeTodo, focusOn, move };
}

// ---- The planner -----------------------------------------------------------------------------------

function todoPlanner({ state, notify, errorAt, act, render, refresh }) {
  function planner() {
    const plan = state.plan;
    const text = el("textarea", {
      id: "todo-plan-text",
      rows: 3,
      value: plan.text,
      placeholder: t("main.todo.plan.placeholder"),
      "aria-label": t("main.todo.plan.title"),
      dataset: { focusKey: "plan-text" },
      oninput: (event) => (plan.text = event.target.value),
    });
    const ask = (mode, label) =>
      el(
        "button",
        { type: "button", className: `plan-${mode}`, disabled: plan.working || !plan.ready, onclick: () => act("plan", () => propose(mode)) },
        t(label),
      );
    return el(
      "section",
      { className: "todo-plan" },
      el("h3", {}, t("main.todo.plan.title")),
      el("p", { className: "hint" }, t(plan.ready ? "main.todo.plan.hint" : "main.todo.plan.off")),
      text,
      el(
        "div",
        { className: "actions" },
        ask("split", "main.todo.plan.split"),
        ask("break", "main.todo.plan.break"),
        plan.working ? el("span", { className: "working" }, t("main.todo.plan.working")) : null,
      ),
      errorAt("plan"),
      plan.drafts ? draftsPart(plan.drafts) : null,
    );
  }

  async function propose(mode) {
    if (state.plan.text.trim() === "") throw t("main.todo.plan.empty");
    state.plan.working = true;
    render();
    try {
      const drafts = await invoke("todo_plan", { text: state.plan.text, mode });
      state.plan.drafts = drafts.map((draft) => ({ keep: true, title: draft.title, day: draft.day ?? "", time: draft.time ?? "", note: draft.note ?? null }));
    } finally {
      state.plan.working = false;
      render();
    }
  }

  function draftsPart(drafts) {
    if (drafts.length === 0) return el("p", { className: "empty" }, t("main.todo.plan.none"));
    const row = (draft, index) => {
      const input = (key, props) =>
        el("input", { ...props, value: draft[key], dataset: { focusKey: `draft-${index}-${key}` }, oninput: (event) => (draft[key] = event.target.value) });
      return el(
        "li",
        { className: "draft", dataset: { index: String(index) } },
        el("input", { type: "checkbox", className: "keep", checked: draft.keep, "aria-label": t("main.todo.plan.keep"), onchange: (event) => (draft.keep = event.target.checked) }),
        el(
          "div",
          { className: "about" },
          input("title", { type: "text", className: "draft-title", "aria-label": t("main.todo.newTitle") }),
          el(
            "div",
            { className: "when" },
            emptyReads(input("day", { type: "date", className: "draft-day", "aria-label": t("main.todo.day") }), "main.todo.noDate"),
            emptyReads(input("time", { type: "time", className: "draft-time", "aria-label": t("main.todo.time") }), "main.todo.noTime"),
          ),
          draft.note ? el("p", { className: "note" }, draft.note) : null,
        ),
        errorAt(`draft:${index}`),
      );
    };
    return el(
      "div",
      { className: "drafts" },
      el("ul", {}, ...drafts.map(row)),
      el(
        "div",
        { className: "actions" },
        el("button", { type: "button", className: "discard", onclick: () => ((state.plan.drafts = null), render()) }, t("main.todo.plan.discard")),
        el("button", { type: "button", className: "add-drafts primary", onclick: () => act("plan", addDrafts) }, t("main.todo.plan.addChosen")),
      ),
    );
  }

  // Adds the kept drafts in order. At the first one the core refuses the adding stops: that draft and
  // the ones not added yet stay, the refusal under it, so that nothing is added twice when the user
  // tries again; the drafts left unpicked go once all are added.
  async function addDrafts() {
    const left = [];
    let added = 0;
    let refused = null;
    for (const draft of state.plan.drafts) {
      if (refused === null && draft.keep) {
        try {
          await invoke("todo_add", { fields: { title: draft.title, day: draft.day || null, time: draft.time || null, repeat: null } });
          added += 1;
          continue;
        } catch (error) {
          refused = { index: left.length, error: String(error) };
        }
      }
      left.push(draft);
    }
    for (const key of [...state.errors.keys()]) if (key.startsWith("draft:")) state.errors.delete(key);
    if (refused) {
      state.plan.drafts = left;
      state.errors.set(`draft:${refused.index}`, refused.error);
    } else {
      state.plan.drafts = null;
      state.plan.text = "";
    }
    // The drafts go from the page before the notice says they were added.
    render();
    if (added > 0) notify(tCount("main.todo.plan.added", added));
    await refresh();
  }

  return { planner };
}
