// The Quimbly window's reminders: every reminder the companion made for the user in a chat, of every pet
// (`list_reminders`). Each shows its name, its message, its rule, whether it carries a task out
// ("agent") or only reminds, and when it falls due next in the user's words ("in 5 min", "today at
// 09:30", "tomorrow at 08:00", a date further on), or that it is paused, snoozed, due now or has no
// further time. The user pauses, resumes, runs now, edits (name, message, mode and, when asked for,
// the time) and deletes one (`manage_reminder` for the active pet, `edit_reminder`); every refusal of
// the core shows under the reminder it was about. The list is read again whenever the core says the
// reminders changed.
import { ask } from "./asking.js";
import { invoke } from "./bridge.js";
import { el, redrawKeepingFocus, replaceContent } from "./dom.js";
import { clockText, t, tCount, timeText } from "./i18n.js";

const MINUTE = 60_000;
const WEEKDAYS = [1, 2, 3, 4, 5, 6, 7]; // Monday to Sunday, as the rules number them

const language = () => document.documentElement.lang || undefined;
const two = (n) => String(n).padStart(2, "0");

// The start of the day of `date`, local time.
const dayStart = (date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();

/** When `at` (Unix ms) comes, seen from `now`, in the user's words. */
export function whenText(at, now = Date.now()) {
  if (at <= now) return t("main.reminders.when.now");
  if (at - now < 60 * MINUTE) return tCount("main.reminders.when.minutes", Math.max(1, Math.ceil((at - now) / MINUTE)));
  const date = new Date(at);
  const days = Math.round((dayStart(date) - dayStart(new Date(now))) / (24 * 60 * MINUTE));
  const time = timeText(date);
  if (days === 0) return t("main.reminders.when.today", { time });
  if (days === 1) return t("main.reminders.when.tomorrow", { time });
  const far = days < 7 ? { weekday: "long" } : { weekday: "short", month: "short", day: "numeric" };
  return t("main.reminders.when.later", { date: date.toLocaleDateString(language(), far), time });
}

// A weekday's short name, Monday 1 to Sunday 7 (2024-01-01 was a Monday).
const weekdayName = (day) => new Date(2024, 0, day).toLocaleDateString(language(), { weekday: "short" });

/** The rule in words, times on the language's clock: "Once", "Every 30 min", "Every day at 9:30 AM". */
export function ruleText(rule) {
  if (!rule || typeof rule !== "object") return t("main.reminders.rule.unknown");
  const time = clockText(`${two(rule.hour ?? 0)}:${two(rule.minute ?? 0)}`);
  const zone = typeof rule.zone === "string" && rule.zone !== "local" ? ` (${rule.zone})` : "";
  switch (rule.kind) {
    case "once":
      return t("main.reminders.rule.once");
    case "interval": {
      const seconds = Number(rule.seconds ?? 0);
      if (seconds % 3600 === 0) return tCount("main.reminders.rule.hours", seconds / 3600);
      if (seconds % 60 === 0) return tCount("main.reminders.rule.minutes", seconds / 60);
      return tCount("main.reminders.rule.seconds", seconds);
    }
    case "daily":
      return t("main.reminders.rule.daily", { time }) + zone;
    case "weekly": {
      const days = [...new Set(rule.weekdays ?? [])].sort().map(weekdayName).join(", ");
      return t("main.reminders.rule.weekly", { days, time }) + zone;
    }
    default:
      return t("main.reminders.rule.unknown");
  }
}

// The local "YYYY-MM-DDTHH:MM" of a datetime-local field for `at` (Unix ms).
const localField = (at) => {
  const d = new Date(at);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
};

// The rule the edit asks for, or null when the time is not being changed.
function editedRule(edit) {
  if (!edit.timed) return null;
  const [hour, minute] = edit.time.split(":").map(Number);
  switch (edit.kind) {
    case "once":
      return { kind: "once", at: new Date(edit.at).toISOString() };
    case "interval":
      return { kind: "interval", seconds: Math.round(Number(edit.minutes) * 60) };
    case "daily":
      return { kind: "daily", hour, minute, zone: edit.zone };
    default:
      return { kind: "weekly", weekdays: [...edit.weekdays].sort(), hour, minute, zone: edit.zone };
  }
}

function field(label, input) {
  return el("label", { className: "field" }, el("span", {}, label), input);
}

function status(reminder) {
  if (reminder.pending) return { key: "due", text: t("main.reminders.dueNow") };
  if (reminder.paused) return { key: "paused", text: t("main.reminders.paused") };
  if (reminder.snoozeAt !== null && reminder.snoozeAt !== undefined) {
    return { key: "snoozed", text: t("main.reminders.snoozed", { when: whenText(reminder.snoozeAt) }) };
  }
  if (reminder.nextAt === null || reminder.nextAt === undefined) return { key: "over", text: t("main.reminders.over") };
  return { key: "next", text: t("main.reminders.next", { when: whenText(reminder.nextAt) }) };
}

export const remindersSection = {
  id: "reminders",
  styles: "/assets/reminders_section.css",
  mount: mountRemindersSection,
  // A reminder changed (the brain, the clock, another window): its list is read again.
  events: { "reminders-changed": (part) => part.refresh() },
};

/**
 * Builds the section in `container`. `notify(text)` says on the page what went well; `clearMessages()`
 * takes the page's messages away as an action begins; `activePet()` is the active pet's id, whose
 * window manages the reminders. Returns {refresh()}, which reads the list again.
 */
function mountRemindersSection(container, { notify, clearMessages, activePet }) {
  const state = {
    reminders: null, // the list as last read
    editing: null, // {id, name, message, mode, timed (the time is being changed), kind, at, minutes, time, weekdays}
    busy: new Set(), // ids with an action under way
    errors: new Map(), // where ("load", a reminder id) -> the core's refusal
  };

  async function refresh() {
    try {
      state.reminders = await invoke("list_reminders");
      state.errors.delete("load");
      if (state.editing && !state.reminders.some((reminder) => reminder.id === state.editing.id)) state.editing = null;
    } catch (error) {
      state.errors.set("load", String(error));
    }
    render();
  }

  // Runs `work` for `reminder`; its refusal shows under it, then the list is read again.
  async function act(reminder, work, done) {
    clearMessages();
    state.errors.delete(reminder.id);
    state.busy.add(reminder.id);
    render();
    try {
      await work();
      if (done) notify(done);
    } catch (error) {
      state.errors.set(reminder.id, String(error));
    }
    state.busy.delete(reminder.id);
    await refresh();
  }

  const manage = (reminder, action, done) =>
    act(reminder, () => invoke("manage_reminder", { petId: activePet() ?? "", id: reminder.id, action }), done);

  async function remove(reminder) {
    clearMessages();
    const asked = { title: t("main.nav.reminders"), text: t("main.reminders.deleteConfirm", { name: reminder.name }), confirm: t("main.reminders.delete"), danger: true };
    if (!(await ask(asked))) return;
    manage(reminder, "delete", t("main.reminders.deleted", { name: reminder.name }));
  }

  const errorAt = (where) => el("p", { className: "field-error", role: "alert", dataset: { for: String(where) } }, state.errors.get(where) ?? "");
  const edits = remindersEditing({ state, clearMessages, render, act });

  // ---- Drawing -------------------------------------------------------------------------------------

  function reminderItem(reminder) {
    const busy = state.busy.has(reminder.id);
    const shown = status(reminder);
    const button = (className, label, onclick) => el("button", { type: "button", className, disabled: busy, onclick }, label);
    const editing = state.editing?.id === reminder.id;
    return el(
      "li",
      { className: "reminder", dataset: { id: String(reminder.id), paused: String(reminder.paused), status: shown.key } },
      el(
        "div",
        { className: "head" },
        el("h3", { className: "name" }, reminder.name),
        el("span", { className: `mode ${reminder.mode}` }, t(`main.reminders.mode.${reminder.mode === "agent" ? "agent" : "notify"}`)),
        el("span", { className: "when" }, shown.text),
      ),
      reminder.message !== reminder.name ? el("p", { className: "message" }, reminder.message) : null,
      el("p", { className: "rule" }, ruleText(reminder.rule)),
      editing
        ? edits.editForm(reminder)
        : el(
            "div",
            { className: "actions" },
            reminder.paused
              ? button("resume", t("main.reminders.resume"), () => manage(reminder, "resume", t("main.reminders.resumed", { name: reminder.name })))
              : button("pause", t("main.reminders.pause"), () => manage(reminder, "pause", t("main.reminders.pausedNow", { name: reminder.name }))),
            button("run", t("main.reminders.run"), () => manage(reminder, "run", t("main.reminders.ran", { name: reminder.name }))),
            button("edit", t("main.reminders.edit"), () => edits.startEdit(reminder)),
            button("remove", t("main.reminders.delete"), () => remove(reminder)),
          ),
      errorAt(reminder.id),
    );
  }

  function listPart() {
    if (state.reminders === null) return state.errors.has("load") ? null : el("p", { className: "loading" }, t("main.reminders.loading"));
    if (!state.reminders.length) return el("p", { className: "empty" }, t("main.reminders.empty"));
    return el("ul", { id: "reminders-list" }, ...state.reminders.map(reminderItem));
  }

  function render() {
    redrawKeepingFocus(container, () => {
      replaceContent(container, el("p", { className: "hint" }, t("main.reminders.hint")), errorAt("load"), listPart());
      container.dataset.state = state.reminders ? (state.busy.size ? "busy" : "ready") : "loading";
    });
  }

  render();
  refresh();
  return { refresh };
}

// ---- Editing a reminder in place -------------------------------------------------------------------

function remindersEditing({ state, clearMessages, render, act }) {
  function startEdit(reminder) {
    clearMessages();
    const rule = reminder.rule ?? {};
    const kind = ["once", "interval", "daily", "weekly"].includes(rule.kind) ? rule.kind : "daily";
    state.editing = {
      id: reminder.id,
      name: reminder.name,
      message: reminder.message,
      mode: reminder.mode,
      timed: false,
      kind,
      at: localField(reminder.nextAt ?? Date.now() + 60 * MINUTE),
      minutes: kind === "interval" ? Math.max(1, Math.round(Number(rule.seconds ?? 3600) / 60)) : 60,
      time: `${two(rule.hour ?? 9)}:${two(rule.minute ?? 0)}`,
      weekdays: new Set(kind === "weekly" ? rule.weekdays ?? [] : [1, 2, 3, 4, 5]),
      zone: typeof rule.zone === "string" ? rule.zone : null,
    };
    render();
  }


  function save(reminder) {
    const edit = state.editing;
    let schedule;
    try {
      schedule = editedRule(edit);
    } catch {
      state.errors.set(reminder.id, t("main.reminders.timeBad"));
      render();
      return;
    }
    act(
      reminder,
      async () => {
        await invoke("edit_reminder", { id: reminder.id, name: edit.name, message: edit.message, mode: edit.mode, schedule });
        state.editing = null;
      },
      t("main.reminders.saved", { name: edit.name.trim() || reminder.name }),
    );
  }

  function input(key, { tag = "input", ...props } = {}) {
    const edit = state.editing;
    const node = el(tag, { ...props, value: String(edit[key]) });
    node.dataset.focusKey = `edit:${key}`;
    node.addEventListener("input", () => (edit[key] = node.value));
    return node;
  }

  function timeFields(edit) {
    if (!edit.timed) {
      return el("button", { type: "button", className: "change-time", onclick: () => ((edit.timed = true), render()) }, t("main.reminders.changeTime"));
    }
    const kind = el(
      "select",
      { className: "kind", onchange: () => ((edit.kind = kind.value), render()) },
      ...["once", "interval", "daily", "weekly"].map((value) => el("option", { value }, t(`main.reminders.kind.${value}`))),
    );
    kind.value = edit.kind;
    const parts = [field(t("main.reminders.kind"), kind)];
    if (edit.kind === "once") parts.push(field(t("main.reminders.at"), input("at", { type: "datetime-local", className: "at" })));
    if (edit.kind === "interval") parts.push(field(t("main.reminders.every"), input("minutes", { type: "number", min: 1, className: "minutes" })));
    if (edit.kind === "daily" || edit.kind === "weekly") parts.push(field(t("main.reminders.time"), input("time", { type: "time", className: "time" })));
    if (edit.kind === "weekly") {
      const day = (n) => {
        const box = el("input", { type: "checkbox", checked: edit.weekdays.has(n), onchange: () => (box.checked ? edit.weekdays.add(n) : edit.weekdays.delete(n)) });
        return el("label", { className: "day" }, box, ` ${weekdayName(n)}`);
      };
      parts.push(el("div", { className: "days", role: "group", "aria-label": t("main.reminders.days") }, ...WEEKDAYS.map(day)));
    }
    return el("div", { className: "time-fields" }, ...parts);
  }

  function editForm(reminder) {
    const edit = state.editing;
    const mode = el(
      "select",
      { className: "mode", onchange: () => (edit.mode = mode.value) },
      el("option", { value: "notify" }, t("main.reminders.mode.notify")),
      el("option", { value: "agent" }, t("main.reminders.mode.agent")),
    );
    mode.value = edit.mode;
    return el(
      "form",
      { className: "edit-form", onsubmit: (event) => (event.preventDefault(), save(reminder)) },
      field(t("main.reminders.name"), input("name", { className: "name-input" })),
      field(t("main.reminders.message"), input("message", { tag: "textarea", rows: 2, className: "message-input" })),
      field(t("main.reminders.modeLabel"), mode),
      timeFields(edit),
      el(
        "div",
        { className: "actions" },
        el("button", { type: "submit", className: "save", disabled: state.busy.has(reminder.id) }, t("main.reminders.save")),
        el("button", { type: "button", className: "cancel", onclick: () => ((state.editing = null), clearMessages(), render()) }, t("main.reminders.cancel")),
      ),
    );
  }

  return { startEdit, editForm };
}
