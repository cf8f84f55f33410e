// What the pet learned, played by its rules: each rule of the pet's layer (the library snapshot's
// "custom"[pet id].layer) waits for its trigger, as the teaching contract describes the kinds:
//   "clock"     at "HH:MM" (or "*:MM", that minute of every hour), on "days" (0 is Sunday) when given;
//               a time missed while the pet was busy or the computer asleep is made up within
//               "windowMinutes" (30 when absent), never for times before the page started
//   "every"     every "minutes", counted from when the pet appeared
//   "random"    joins the pet's pool of random actions with "weight" (pet.js draws from the pool)
//   "event"     an interaction the pet page sees: "click", "double-click", "hover", "drag", "drop",
//               "appear", and the focus timer's "focus-start", "focus-done" and "break-start"
//               (`focusEvents`)
//   "pet-idle"  "minutes" without the pet being handled (pressed, clicked, dragged); once, until it is
//               handled again
//   "idle"      "minutes" without input the page sees; once, until input comes again
//   "active"    "minutes" of input without a pause of 5 minutes or more; once per such stretch
// A triggered rule runs when it is enabled, its "chance" comes out (drawn at each trigger) and its
// "cooldownMinutes" have passed since it last ran; then its steps play one after the other ("play"
// `repeat` times, "wait" milliseconds). One rule runs at a time: a trigger that comes meanwhile is
// dropped, except a clock time, which waits for its window. Anything else the pet plays (a motion of
// the companion, an action the core asks for) ends a running rule.
//
// Time comes only from `clock` (now, timers, random draws), which a test may replace; nothing runs
// between the triggers' own timers, and a pet without rules sets none. A long wait is cut into steps of
// at most ten minutes, so that a computer waking from sleep finds a clock time it slept through.
export const clock = {
  now: () => Date.now(),
  after: (ms, fn) => setTimeout(fn, ms),
  cancel: (timer) => clearTimeout(timer),
  random: () => Math.random(),
};

const MINUTE = 60000;
const LONGEST_WAIT = 10 * MINUTE;
const DEFAULT_WINDOW_MINUTES = 30;
const ACTIVE_BREAK = 5 * MINUTE; // a pause this long starts the "active" count again

/**
 * The rules of one page. `host` is the pet page:
 *   play(name, {repeat}) → Promise<boolean>: plays an action (base, learned or "sleep") `repeat` times;
 *     true when it played to its end, false when it could not play or something else took over (a
 *     looping strip plays until the pet is clicked, whatever started it);
 *   sleep() → plays the pet's own sleep strip until the pet is clicked (after a pet-idle rule that
 *     includes it: "includeDefaultSleep").
 */
export function createRules(host) {
  const started = clock.now();
  const r = {
    host,
    layerKey: "",
    rules: [],
    timers: [],
    running: null, // the rule whose steps play now
    lastRun: new Map(), // rule id → when it last ran (kept while its id stays)
    pendingClock: new Map(), // rule id → the latest time a missed clock time may still run
    lastInput: started,
    activeSince: started,
  };
  const timers = ruleTimers(r);
  const { load, clear, trigger } = ruleRuns(r, timers);
  return { load, clear, ...pageSignals(r, timers, trigger) };
}

// The rules' timers: each one kept until it fires or is cancelled, so that clear() stops them all.
function ruleTimers(r) {
  function later(ms, fn) {
    const timer = clock.after(Math.max(0, ms), () => {
      r.timers = r.timers.filter((t) => t !== timer);
      fn();
    });
    r.timers.push(timer);
    return timer;
  }

  function cancel(timer) {
    if (timer === undefined || timer === null) return;
    clock.cancel(timer);
    r.timers = r.timers.filter((t) => t !== timer);
  }

  return { later, cancel };
}

// Taking a layer, arming its rules and running a rule that triggered.
function ruleRuns(r, { later }) {
  function clear() {
    for (const timer of r.timers) clock.cancel(timer);
    r.timers = [];
    r.rules = [];
    r.layerKey = "";
    r.pendingClock.clear();
    r.running = null;
  }

  /** Takes the pet's layer; the same layer again changes nothing (its timers go on). */
  function load(layer, key) {
    const next = JSON.stringify([key, layer?.rules ?? []]);
    if (next === r.layerKey) return;
    const kept = new Set();
    clear();
    r.layerKey = next;
    const now = clock.now();
    for (const rule of Array.isArray(layer?.rules) ? layer.rules : []) {
      if (!rule || rule.enabled === false || !rule.when || !Array.isArray(rule.do)) continue;
      kept.add(rule.id);
      const entry = { rule, timer: null, done: false };
      r.rules.push(entry);
      arm(entry, now);
    }
    for (const id of [...r.lastRun.keys()]) if (!kept.has(id)) r.lastRun.delete(id);
  }

  function arm(entry, now) {
    const when = entry.rule.when;
    switch (when.type) {
      case "clock":
        return armClock(entry, nextClockTime(when, now));
      case "every":
        return armEvery(entry);
      case "pet-idle":
      case "idle":
        entry.timer = later(when.minutes * MINUTE, () => trigger(entry));
        return;
      default:
        return; // random, event and active wait for the page
    }
  }

  function armEvery(entry) {
    entry.timer = later(entry.rule.when.minutes * MINUTE, () => {
      armEvery(entry);
      trigger(entry);
    });
  }

  // Waits for `due` (a time in ms), in steps of at most ten minutes; once it has come, the rule runs
  // (or waits for its window) and the next time is armed.
  function armClock(entry, due) {
    if (due === null) return;
    const wait = due - clock.now();
    entry.timer = later(Math.min(wait, LONGEST_WAIT), () => {
      const now = clock.now();
      if (now < due) return armClock(entry, due);
      const windowMinutes = entry.rule.when.windowMinutes ?? DEFAULT_WINDOW_MINUTES;
      if (now - due <= windowMinutes * MINUTE) {
        r.pendingClock.set(entry.rule.id, due + windowMinutes * MINUTE);
        runPending();
      }
      armClock(entry, nextClockTime(entry.rule.when, now));
    });
  }

  function runPending() {
    if (r.running) return;
    const now = clock.now();
    for (const [id, until] of r.pendingClock) {
      r.pendingClock.delete(id);
      const entry = r.rules.find((candidate) => candidate.rule.id === id);
      if (entry && now <= until && trigger(entry)) return;
    }
  }

  // Runs the rule when its chance and cooldown allow; false when it did not start.
  function trigger(entry) {
    const { rule } = entry;
    if (r.running) return false;
    const now = clock.now();
    const last = r.lastRun.get(rule.id);
    const cooling = Number.isFinite(rule.cooldownMinutes) && last !== undefined;
    if (cooling && now - last < rule.cooldownMinutes * MINUTE) return false;
    if (Number.isFinite(rule.chance) && clock.random() >= rule.chance) return false;
    r.lastRun.set(rule.id, now);
    run(entry);
    return true;
  }

  async function run(entry) {
    const { rule } = entry;
    r.running = rule;
    const idle = rule.when.type === "pet-idle";
    try {
      for (const step of rule.do) {
        if (r.running !== rule) return;
        if (typeof step.play === "string") {
          const played = await r.host.play(step.play, { repeat: step.repeat ?? 1 });
          if (!played) return;
        } else if (Number.isFinite(step.wait)) {
          await new Promise((resolve) => later(step.wait, resolve));
        }
      }
      if (idle && rule.when.includeDefaultSleep === true && r.running === rule) r.host.sleep();
    } finally {
      if (r.running === rule) r.running = null;
      runPending();
    }
  }

  return { load, clear, trigger };
}

// What the page tells the rules: interactions, input, and the draw of a random action.
function pageSignals(r, { later, cancel }, trigger) {
  /** An interaction the page saw; true when a rule of that event ran (it then replaces the default). */
  function event(name) {
    if (name === "click" || name === "double-click" || name === "drag" || name === "drop") handled();
    for (const entry of r.rules) {
      if (entry.rule.when.type === "event" && entry.rule.when.event === name && trigger(entry)) return true;
    }
    return false;
  }

  /** Whether a rule of the event `name` is in force (a click then waits to see whether it is double). */
  function listens(name) {
    return r.rules.some((entry) => entry.rule.when.type === "event" && entry.rule.when.event === name);
  }

  /** The first action a rule of the event `name` plays, for a drag (which loops it while it lasts). */
  function firstAction(name) {
    for (const entry of r.rules) {
      const { when } = entry.rule;
      if (when.type !== "event" || when.event !== name) continue;
      const step = entry.rule.do.find((candidate) => typeof candidate.play === "string");
      if (step) return step.play;
    }
    return null;
  }

  /** The pet was pressed, clicked or dragged: its "pet-idle" rules count again. */
  function handled() {
    for (const entry of r.rules) {
      if (entry.rule.when.type !== "pet-idle") continue;
      cancel(entry.timer);
      entry.timer = later(entry.rule.when.minutes * MINUTE, () => trigger(entry));
    }
  }

  /** Input the page saw: "idle" rules count again, "active" rules count on. */
  function input() {
    const now = clock.now();
    if (now - r.lastInput >= ACTIVE_BREAK) {
      r.activeSince = now;
      for (const entry of r.rules) if (entry.rule.when.type === "active") entry.done = false;
    }
    r.lastInput = now;
    for (const entry of r.rules) {
      const { when } = entry.rule;
      if (when.type === "idle") {
        cancel(entry.timer);
        entry.timer = later(when.minutes * MINUTE, () => trigger(entry));
      } else if (when.type === "active" && !entry.done && now - r.activeSince >= when.minutes * MINUTE) {
        entry.done = trigger(entry);
      }
    }
  }

  /** The random rules as [run, weight] pairs, for the pet's pool of random actions. */
  function randomChoices() {
    return r.rules
      .filter((entry) => entry.rule.when.type === "random" && Number.isFinite(entry.rule.when.weight) && entry.rule.when.weight > 0)
      .map((entry) => [() => trigger(entry), entry.rule.when.weight]);
  }

  return { event, listens, firstAction, handled, input, randomChoices };
}

// The rule events a change of the focus timer brings ("focus-changed"'s payload), in the order they
// are offered: a round that starts (by hand, or after a break by itself), a round that ran out (and the
// break that then starts by itself), a break started by hand.
export function focusEvents(payload) {
  const moment = payload?.moment;
  const phase = payload?.state?.phase;
  if (moment === "Started" || (moment === "BreakOver" && phase === "focus")) return ["focus-start"];
  if (moment === "Finished" || moment === "FinishedAway") return phase === "break" ? ["focus-done", "break-start"] : ["focus-done"];
  if (moment === "BreakStarted") return ["break-start"];
  return [];
}

// The first time after `now` (ms) at which the clock trigger `when` comes, or null when it never does.
export function nextClockTime(when, now) {
  const match = /^(\*|\+?\d{1,2}):(\+?\d{1,2})$/.exec(String(when.at ?? ""));
  if (!match) return null;
  const hour = match[1] === "*" ? null : Number(match[1].replace("+", ""));
  const minute = Number(match[2].replace("+", ""));
  const days = Array.isArray(when.days) ? when.days : null;
  const start = new Date(now);
  start.setSeconds(0, 0);
  // Minute by minute would be slow: walk the candidate hours of the next eight days.
  for (let dayOffset = 0; dayOffset <= 8; dayOffset++) {
    for (let h = 0; h < 24; h++) {
      if (hour !== null && h !== hour) continue;
      const day = start.getDate() + dayOffset;
      const candidate = new Date(start.getFullYear(), start.getMonth(), day, h, minute, 0, 0);
      if (candidate.getTime() <= now) continue;
      if (days && !days.includes(candidate.getDay())) continue;
      return candidate.getTime();
    }
  }
  return null;
}
