// An action's strip playing in a page: a single row of 192 × 208 frames shown at half size, each frame
// for its own duration, as the pet plays it. The Quimbly window's saved actions and its teaching part
// (drafts and learned actions) preview their strips with it. With reduced motion asked for, a preview
// shows its first frame only.

// A 192 × 208 frame shown at half size.
export const CELL = { width: 96, height: 104 };

const stillFrames = () => window.matchMedia?.("(prefers-reduced-motion: reduce)").matches ?? false;

// The frames a strip of `count` frames plays: all of them once, then its loop frames ([first, last],
// counted from 1) over and over, or all of them again when it has none. [start of the loop, its end],
// counted from 0.
function loopOf(action, count) {
  const [first, last] = action.loopFrames ?? [1, count];
  return first >= 1 && last <= count && first < last ? [first - 1, last - 1] : [0, count - 1];
}

/**
 * Shows the strip `url` (a data URL) of `action` ({durations, loopFrames}) in `preview`, stepping its
 * frames with their own durations while `preview` is on the page; `preview.dataset.frame` names the
 * frame shown (from 0), `dataset.playing` whether it steps. Returns the function that stops it.
 */
export function play(preview, action, url) {
  const durations = action.durations ?? [];
  const count = Math.max(1, durations.length);
  let frame = 0;
  const show = (at) => {
    frame = at;
    preview.style.backgroundPositionX = `${-at * CELL.width}px`;
    preview.dataset.frame = String(at);
  };
  preview.style.backgroundImage = `url("${url}")`;
  preview.style.backgroundSize = `${count * CELL.width}px ${CELL.height}px`;
  preview.dataset.loaded = "true";
  show(0);
  const playing = count >= 2 && !stillFrames();
  preview.dataset.playing = String(playing);
  if (!playing) return () => {};
  const [first, last] = loopOf(action, count);
  let looping = false;
  let timer = null;
  const step = () => {
    timer = null;
    if (!preview.isConnected) {
      preview.dataset.playing = "false";
      return;
    }
    let next = frame + 1;
    if (looping && frame >= last) next = first;
    else if (next >= count) [next, looping] = [first, true];
    show(next);
    timer = setTimeout(step, Math.max(16, durations[next] ?? 100));
  };
  timer = setTimeout(step, Math.max(16, durations[0] ?? 100));
  return () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    preview.dataset.playing = "false";
  };
}
