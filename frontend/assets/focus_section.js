// The Quimbly window's focus section: the timer as it stands with its controls, the settings, today's
// count and the streaks, the last seven days and today's log.
//
// The section draws the timer's snapshot ("focus_state"; each command answers with the snapshot, and
// "focus-changed" brings it when something else changed it). The settings form keeps what the user is
// typing until it is saved; the core keeps each value within its range and answers with what it stored.
import { invoke } from "./bridge.js";
import { el, redrawKeepingFocus, replaceContent } from "./dom.js";
import { clockOffset, minutesLeft, paused, roundNumber, running, shownPhase } from "./focus_view.js";
import { t } from "./i18n.js";

// The settings the form edits, with their ranges; checkboxes for the switches.
const NUMBERS = [
  ["focusMinutes", 1, 180],
  ["breakMinutes", 1, 60],
  ["longBreakMinutes", 1, 90],
  ["longEvery", 2, 12],
  ["volume", 0, 100],
];
const SWITCHES = ["chime", "autoBreak", "autoNext", "holdReminders", "petTint"];
const AMBIENT = ["off", "rain", "noise", "pages"];

/** "HH:MM" of the instant `at` (Unix ms) in the page's time zone. */
function timeOfDay(at) {
  const date = new Date(at);
  return `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
}

/** The short weekday name of the day "YYYY-MM-DD" in the page's language. */
function weekday(day) {
  const [year, month, date] = day.split("-").map(Number);
  const at = new Date(year, month - 1, date);
  if (Number.isNaN(at.getTime())) return "";
  return at.toLocaleDateString(document.documentElement.lang || undefined, { weekday: "short" });
}

export const focusSection = {
  id: "focus",
  styles: "/assets/focus_section.css",
  mount: mountFocusSection,
  events: {
    // The focus section shows no pets: a change of them leaves the settings being typed as they are.
    "library-changed": () => {},
    // The timer changed (here, in the clock or through the companion): the section follows.
    "focus-changed": (part, change) => {
      if (change?.state) part.refresh(change.state);
    },
  },
};

/**
 * Builds the section in `container`. Returns {refresh(state)}: with a snapshot it draws it, without one
 * it asks the core for it.
 */
function mountFocusSection(container, { notify, clearMessages }) {
  const state = { snapshot: null, offset: 0, draft: null, fieldErrors: new Map(), error: "", busy: false };

  async function refresh(snapshot = null) {
    try {
      take(snapshot ?? (await invoke("focus_state")));
    } catch (error) {
      state.error = String(error);
      draw();
    }
  }

  function take(snapshot) {
    state.snapshot = snapshot;
    state.offset = clockOffset(snapshot);
    state.error = "";
    draw();
  }

  async function command(name, args = {}) {
    clearMessages();
    state.busy = true;
    draw();
    try {
      take(await invoke(name, args));
      return true;
    } catch (error) {
      state.error = String(error);
      return false;
    } finally {
      state.busy = false;
      draw();
    }
  }

  // ---- The timer -----------------------------------------------------------------------------------

  function timerPart() {
    const s = state.snapshot;
    const now = Date.now() + state.offset;
    const phase = shownPhase(s);
    const line = [
      paused(s) ? t("clock.paused") : t(`clock.phase.${phase}`),
      running(s) ? t("clock.minutesLeft", { minutes: minutesLeft(s, now) }) : null,
      s && s.phase !== "idle" ? t("clock.round", { round: roundNumber(s) }) : null,
    ].filter(Boolean).join(" · ");
    const button = (name, label, args) =>
      el("button", { type: "button", disabled: state.busy, dataset: { command: name }, onclick: () => command(name, args) }, label);
    const buttons = [];
    if (s?.phase === "idle" || s?.phase === "done" || s?.phase === "rested" || !s) buttons.push(button("focus_start", t("focus.start"), {}));
    if (s?.phase === "done") buttons.push(button("focus_rest", t("focus.rest")));
    if (running(s) && !paused(s)) buttons.push(button("focus_pause", t("focus.pause")));
    if (running(s) && paused(s)) buttons.push(button("focus_resume", t("focus.resume")));
    if (s && s.phase !== "idle") buttons.push(button("focus_stop", t("focus.stop")));
    return el("div", { className: "focus-timer", dataset: { phase: s?.phase ?? "idle" } },
      el("p", { className: "focus-now" }, line),
      el("div", { className: "actions" }, ...buttons));
  }

  function draw() {
    redrawKeepingFocus(container, () => replaceContent(container,
      timerPart(),
      state.error ? el("p", { className: "field-error", role: "alert" }, state.error) : null,
      el("h3", {}, t("focus.todayHeading")), statsPart(state.snapshot), weekPart(state.snapshot),
      el("h3", {}, t("focus.logHeading")), logPart(state.snapshot),
      el("h3", {}, t("focus.settingsHeading")), settingsPart({ container, state, notify, command, draw })));
  }

  draw();
  refresh();
  // The minutes left move on while the section shows.
  const ticking = setInterval(() => {
    if (!container.isConnected) return;
    const line = container.querySelector(".focus-now");
    if (line && running(state.snapshot) && !paused(state.snapshot)) draw();
  }, 15000);
  return { refresh, stop: () => clearInterval(ticking) };
}

// ---- Today and the streaks -------------------------------------------------------------------------

function statsPart(snapshot) {
  const s = snapshot ?? {};
  const stat = (key, value) => el("div", { className: "stat", dataset: { stat: key } },
    el("span", { className: "value" }, String(value ?? 0)), el("span", { className: "label" }, t(`focus.stat.${key}`)));
  return el("div", { className: "focus-stats" },
    stat("today", s.today), stat("todayMinutes", s.todayMinutes), stat("streak", s.streak),
    stat("longest", s.longest), stat("weekCount", s.weekCount));
}

// The last seven days as columns: each day's minutes over its column, its weekday and date under it,
// today's marked; a title with the week's total above.
function weekPart(snapshot) {
  const week = snapshot?.week ?? [];
  const most = Math.max(1, ...week.map((day) => day.minutes ?? 0));
  const total = snapshot?.weekMinutes ?? 0;
  return el("div", { className: "focus-week", role: "img", "aria-label": t("focus.weekLabel", { minutes: total }) },
    el("p", { className: "week-title", "aria-hidden": "true" }, t("focus.weekLabel", { minutes: total })),
    el("div", { className: "columns" },
      ...week.map((day, index) => el("div", {
        className: "day",
        title: t("focus.dayTitle", { day: day.day, count: day.count, minutes: day.minutes }),
        dataset: { day: day.day, empty: String(!day.minutes), today: String(index === week.length - 1) },
      },
      el("span", { className: "minutes" }, t("focus.weekMinutes", { minutes: day.minutes ?? 0 })),
      el("span", { className: "track" }, el("span", { className: "column", style: `height: ${Math.round(((day.minutes ?? 0) / most) * 100)}%` })),
      el("span", { className: "weekday" }, weekday(day.day)),
      el("span", { className: "name" }, day.day.slice(5).replace("-", "/"))))));
}

function logPart(snapshot) {
  const sessions = snapshot?.sessions ?? [];
  if (sessions.length === 0) return el("p", { className: "empty" }, t("focus.logEmpty"));
  return el("ol", { className: "focus-log" }, ...sessions.map((session) =>
    el("li", { dataset: { done: String(session.done) } },
      el("span", { className: "at" }, timeOfDay(session.at)),
      el("span", { className: "minutes" }, t("focus.logMinutes", { minutes: session.minutes })),
      el("span", { className: "outcome" }, t(session.done ? "focus.logDone" : "focus.logGaveUp")))));
}

// ---- The settings ----------------------------------------------------------------------------------

function settingsPart({ container, state, notify, command, draw }) {
  const stored = state.snapshot?.settings ?? {};
  const draft = state.draft ?? { ...stored };
  const change = (key, value) => {
    state.draft = { ...(state.draft ?? stored), [key]: value };
  };
  const numberField = ([key, min, max]) => [
    el("label", { className: "field" },
      el("span", {}, t(`focus.settings.${key}`)),
      // Text, not number: the field keeps its caret across a redraw, and what was typed stays as typed.
      el("input", { type: "text", inputMode: "numeric", size: 4, title: `${min}–${max}`, value: String(draft[key] ?? ""),
        dataset: { focusKey: key, setting: key },
        oninput: (event) => {
          change(key, event.target.value);
          // What is typed anew is judged anew at the next save.
          if (state.fieldErrors.delete(key)) container.querySelector(`.field-error[data-for="${key}"]`)?.remove();
        } })),
    state.fieldErrors.has(key) ? el("p", { className: "field-error", role: "alert", dataset: { for: key } }, state.fieldErrors.get(key)) : null,
  ];
  const switchField = (key) => el("label", { className: "field" },
    el("span", {}, t(`focus.settings.${key}`)),
    el("input", { type: "checkbox", checked: Boolean(draft[key]), dataset: { setting: key },
      onchange: (event) => change(key, event.target.checked) }));
  const ambient = el("label", { className: "field" }, el("span", {}, t("focus.settings.ambient")),
    el("select", { dataset: { setting: "ambient" }, onchange: (event) => change("ambient", event.target.value) },
      ...AMBIENT.map((value) => el("option", { value, selected: (draft.ambient ?? "off") === value }, t(`focus.ambient.${value}`)))));
  const save = async (event) => {
    event.preventDefault();
    // Whole numbers only; the core keeps each within its range.
    const settings = { ...stored, ...(state.draft ?? {}) };
    state.fieldErrors.clear();
    for (const [key] of NUMBERS) {
      const typed = String(settings[key] ?? "").trim();
      if (/^[0-9]{1,6}$/.test(typed)) settings[key] = Number(typed);
      else state.fieldErrors.set(key, t("focus.settings.wholeNumber"));
    }
    if (state.fieldErrors.size > 0) {
      draw();
      return;
    }
    if (await command("focus_settings", { settings })) {
      state.draft = null;
      notify(t("focus.settings.saved"));
      draw();
    }
  };
  return el("form", { className: "focus-settings", onsubmit: save },
    ...NUMBERS.flatMap(numberField), ambient, ...SWITCHES.map(switchField),
    el("div", { className: "actions" }, el("button", { type: "submit", disabled: state.busy }, t("focus.settings.save"))));
}
