// What the focus pages read the same way from the timer's snapshot ("focus_state", "focus-changed"):
// the phase as shown, the time left, how far the phase has run, and the chime.

const MINUTE = 60000;

/**
 * The phase as the pages name it: "focus", "break", "longBreak", "done", "rested" or "idle".
 */
export function shownPhase(state) {
  const phase = state?.phase ?? "idle";
  if (phase === "break" && state.longBreak) return "longBreak";
  return ["focus", "break", "done", "rested"].includes(phase) ? phase : "idle";
}

/** Whether the running phase (a focus round or a break) is paused. */
export function paused(state) {
  return state?.pausedLeft !== null && state?.pausedLeft !== undefined;
}

/** Whether a focus round or a break is under way (paused or not). */
export function running(state) {
  return state?.phase === "focus" || state?.phase === "break";
}

/**
 * The milliseconds left of the running phase at `now` (the core's clock, Unix ms): what was left at the
 * pause while paused, else until its end; 0 outside a running phase.
 */
export function leftMs(state, now) {
  if (!running(state)) return 0;
  if (paused(state)) return Math.max(0, state.pausedLeft);
  return Math.max(0, (state.endsAt ?? 0) - now);
}

/** The round the user is in: the one running during a focus round, else the last one finished. */
export function roundNumber(state) {
  return Math.max(1, (state?.round ?? 0) + (state?.phase === "focus" ? 1 : 0));
}

/** Whole minutes left, counted up: a phase with 10 s left still shows 1. */
export function minutesLeft(state, now) {
  return Math.ceil(leftMs(state, now) / MINUTE);
}

/** How much of the running phase has passed, 0 to 1; 1 once a round or a break is over. */
export function progress(state, now) {
  const phase = state?.phase;
  if (phase === "done" || phase === "rested") return 1;
  if (!running(state) || !(state.length > 0)) return 0;
  return Math.min(1, Math.max(0, 1 - leftMs(state, now) / state.length));
}

/**
 * The difference between the core's clock and the page's, from a snapshot's "now": add it to
 * Date.now() to count on the core's clock.
 */
export function clockOffset(state) {
  return typeof state?.now === "number" ? state.now - Date.now() : 0;
}

let audio = null;

/**
 * Plays the chime (two soft bell tones) at `volume` (0 to 100) through the page's audio. A page
 * without audio stays silent.
 */
export function chime(volume) {
  try {
    audio ??= new AudioContext();
    const gain = audio.createGain();
    gain.connect(audio.destination);
    const level = Math.max(0, Math.min(100, Number(volume) || 0)) / 100 * 0.4;
    const start = audio.currentTime;
    for (const [at, pitch] of [[0, 880], [0.22, 1318.5]]) {
      const tone = audio.createOscillator();
      const envelope = audio.createGain();
      tone.type = "sine";
      tone.frequency.value = pitch;
      envelope.gain.setValueAtTime(0, start + at);
      envelope.gain.linearRampToValueAtTime(level, start + at + 0.02);
      envelope.gain.exponentialRampToValueAtTime(0.0001, start + at + 1.2);
      tone.connect(envelope).connect(gain);
      tone.start(start + at);
      tone.stop(start + at + 1.25);
    }
    return true;
  } catch {
    return false;
  }
}

/** The moments after which the chime sounds: a focus round ran out, a break ended. */
export const CHIME_MOMENTS = ["Finished", "BreakOver"];
