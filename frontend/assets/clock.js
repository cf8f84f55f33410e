// The focus clock's page, in the small window the core keeps beside the pet while the timer runs.
//
// Collapsed, it is a strip that fills as the phase runs, with the minutes left ("24 min") written across
// it: minutes, not seconds, so that nothing ticks above the pet all day. A click opens it (the core grows
// the window about its centre) to show the phase, the minutes left and the round; another click, or the
// pointer leaving it for a few seconds, closes it. The clock stands over the pet's head, so it has no
// title: the desktop would show it as a tooltip over the pet's face. Everything scales with the size unit
// the core sends ("focus-clock-size"). When a round or a break ends and the settings ask for it, the
// chime plays.
import { connected, invoke, listen } from "./bridge.js";
import { CHIME_MOMENTS, chime, clockOffset, minutesLeft, paused, progress, roundNumber, running, shownPhase } from "./focus_view.js";
import { loadTexts, t } from "./i18n.js";

const CLOSE_AFTER_MS = 4000;

const view = { state: null, offset: 0, open: false, closing: null };
const clock = document.getElementById("clock");

function now() {
  return Date.now() + view.offset;
}

function render() {
  const state = view.state;
  const phase = shownPhase(state);
  clock.dataset.phase = state?.phase ?? "idle";
  clock.dataset.paused = String(paused(state));
  clock.dataset.open = String(view.open);
  clock.querySelector(".fill").style.width = `${Math.round(progress(state, now()) * 1000) / 10}%`;
  const phaseText = paused(state) ? t("clock.paused") : t(`clock.phase.${phase}`);
  clock.querySelector(".phase").textContent = phaseText;
  const left = running(state) ? t("clock.minutesLeft", { minutes: minutesLeft(state, now()) }) : "";
  clock.querySelector(".left").textContent = left;
  const round = state && state.phase !== "idle" ? t("clock.round", { round: roundNumber(state) }) : "";
  clock.querySelector(".round").textContent = round;
  clock.querySelector(".head-left").textContent = left;
  clock.setAttribute("aria-label", [phaseText, left, round].filter(Boolean).join(" · "));
}

function take(state) {
  if (!state) return;
  view.state = state;
  view.offset = clockOffset(state);
  render();
}

async function peek(open) {
  clearTimeout(view.closing);
  if (view.open === open) return;
  view.open = open;
  render();
  await invoke("focus_clock_peek", { open }).catch(() => {});
}

const events = {
  "focus-changed": (change) => {
    take(change?.state);
    const settings = change?.state?.settings;
    if (settings?.chime && CHIME_MOMENTS.includes(change?.moment)) chime(settings.volume ?? 40);
  },
  "focus-clock-size": (unit) => {
    if (typeof unit === "number" && unit > 0) document.documentElement.style.setProperty("--u", `${unit}px`);
  },
};

async function start() {
  await loadTexts();
  for (const [name, handle] of Object.entries(events)) listen(name, ({ payload }) => handle(payload));
  clock.addEventListener("click", () => peek(!view.open));
  clock.addEventListener("mouseenter", () => clearTimeout(view.closing));
  clock.addEventListener("mouseleave", () => {
    clearTimeout(view.closing);
    if (view.open) view.closing = setTimeout(() => peek(false), CLOSE_AFTER_MS);
  });
  await connected();
  const unit = await invoke("focus_clock_full").catch(() => null);
  events["focus-clock-size"](unit);
  take(await invoke("focus_state").catch(() => null));
  render();
  setInterval(render, 1000);
  document.body.dataset.ready = "true";
}

start();
