// What a pet's learned layer means, in the user's words: the name of an action a rule plays, a rule
// told as a sentence ("Every day at 9:30 AM: play “Wiggle”", times on the language's clock), and the plan of a learned action (when it
// plays on its own: on a double-click, at random with a weight, daily at a time) as the core recognises
// it among the layer's rules.
//
// The rules' trigger kinds and events are the teaching contract's; their meanings here follow its
// descriptions. Nothing here reads or changes anything: it only reads the records it is given.
import { clockText, t } from "./i18n.js";

// The names a learned action may not be planned under: the pet's own rows and its sleep.
const BUILT_IN = ["idle", "sleep", "waving", "failed", "review", "jumping", "waiting", "running", "running-left", "running-right"];
const WEEKDAYS = [1, 2, 3, 4, 5];

/** Whether `name` is one of the pet's own actions (a learned action of that name replaces it). */
export const isBuiltIn = (name) => BUILT_IN.includes(name);

/** The pet's own action `name` in the user's language. */
export const ownLabel = (name) => t(`main.savedActions.base.${name}`);

/** What the action `name` is called for the user: a learned action by its label, the pet's own by its name. */
export function actionLabel(name, actions = {}) {
  const learned = actions[name];
  if (learned) return learned.label;
  return isBuiltIn(name) ? ownLabel(name) : name;
}

const sameDays = (days, wanted) => Array.isArray(days) && days.length === wanted.length && days.every((day, at) => day === wanted[at]);

// A number of minutes or a weight as the user reads it (10.0 arrives as 10).
const number = (value) => Number(value).toLocaleString(document.documentElement.lang || undefined, { maximumFractionDigits: 2 });

// The weekdays `days` (0 is Sunday) in the user's language, joined by the list separator.
function dayNames(days) {
  const format = new Intl.DateTimeFormat(document.documentElement.lang || undefined, { weekday: "short" });
  // 2023-01-01 was a Sunday.
  return days.map((day) => format.format(new Date(2023, 0, 1 + day))).join(t("reminders.dayJoiner"));
}

// When a rule starts, as the start of a sentence.
function whenOf(trigger = {}) {
  switch (trigger.type) {
    case "clock": {
      const at = String(trigger.at ?? "");
      if (at.startsWith("*")) return t("main.teaching.rule.hourly", { minute: at.slice(at.indexOf(":") + 1) });
      const time = clockText(at);
      if (Array.isArray(trigger.days) && trigger.days.length) {
        if (sameDays(trigger.days, WEEKDAYS)) return t("main.teaching.rule.weekdays", { at: time });
        return t("main.teaching.rule.days", { at: time, days: dayNames(trigger.days) });
      }
      return t("main.teaching.rule.daily", { at: time });
    }
    case "every":
      return t("main.teaching.rule.every", { minutes: number(trigger.minutes) });
    case "random":
      return t("main.teaching.rule.random", { weight: number(trigger.weight) });
    case "event":
      return t(`main.teaching.event.${trigger.event}`);
    case "pet-idle":
      return t("main.teaching.rule.petIdle", { minutes: number(trigger.minutes) });
    case "idle":
      return t("main.teaching.rule.idle", { minutes: number(trigger.minutes) });
    case "active":
      return t("main.teaching.rule.active", { minutes: number(trigger.minutes) });
    default:
      return String(trigger.type ?? "");
  }
}

function stepOf(step, actions) {
  if (step.play !== undefined) {
    const label = actionLabel(step.play, actions);
    return step.repeat > 1 ? t("main.teaching.rule.playTimes", { label, count: step.repeat }) : t("main.teaching.rule.play", { label });
  }
  return t("main.teaching.rule.wait", { seconds: number((step.wait ?? 0) / 1000) });
}

/**
 * `rule` as a sentence: when it starts, what it does step by step, then its chance, its cooldown and
 * whether it is off. `actions` names the learned actions its steps may play.
 */
export function ruleInWords(rule, actions = {}) {
  const steps = (rule.do ?? []).map((step) => stepOf(step, actions)).join(t("main.teaching.rule.then"));
  const sentence = t("main.teaching.rule.sentence", { when: whenOf(rule.when), steps });
  const more = [];
  if (rule.chance !== undefined) more.push(t("main.teaching.rule.chance", { percent: number(rule.chance * 100) }));
  if (rule.cooldownMinutes !== undefined) more.push(t("main.teaching.rule.cooldown", { minutes: number(rule.cooldownMinutes) }));
  if (rule.enabled === false) more.push(t("main.teaching.rule.off"));
  return more.length ? `${sentence} (${more.join(t("reminders.dayJoiner"))})` : sentence;
}

/**
 * The occasion on which `rule` plays a learned action of `actions` as part of that action's plan:
 * {name, kind} with kind "double", "random" or "daily", or null when the rule has any other shape (it is
 * on, has no chance and no cooldown, plays one learned action once, on a double-click, at random, or
 * daily at a time, every day or Monday to Friday, without a make-up window).
 */
export function planOccasion(rule, actions = {}) {
  if (rule.enabled === false || rule.chance !== undefined || rule.cooldownMinutes !== undefined) return null;
  if (!Array.isArray(rule.do) || rule.do.length !== 1) return null;
  const [step] = rule.do;
  if (typeof step.play !== "string" || step.wait !== undefined || (step.repeat !== undefined && step.repeat !== 1)) return null;
  const name = step.play;
  if (isBuiltIn(name) || !Object.hasOwn(actions, name)) return null;
  const when = rule.when ?? {};
  if (when.type === "event" && when.event === "double-click") return { name, kind: "double" };
  if (when.type === "random") return { name, kind: "random" };
  const daily = when.type === "clock" && when.windowMinutes === undefined && !String(when.at).startsWith("*");
  if (daily && (when.days === undefined || sameDays(when.days, WEEKDAYS))) return { name, kind: "daily" };
  return null;
}

/**
 * The plan of the learned action `name` in `layer`: {double, random (a weight or null), clock ({at,
 * weekdays} or null)}, in the shape `set_action_plan` takes. The first rule of each occasion counts.
 */
export function planOf(layer, name) {
  const plan = { double: false, random: null, clock: null };
  for (const rule of layer?.rules ?? []) {
    const occasion = planOccasion(rule, layer.actions);
    if (occasion?.name !== name) continue;
    if (occasion.kind === "double") plan.double = true;
    else if (occasion.kind === "random" && plan.random === null) plan.random = rule.when.weight;
    else if (occasion.kind === "daily" && plan.clock === null) plan.clock = { at: rule.when.at, weekdays: rule.when.days !== undefined };
  }
  return plan;
}
