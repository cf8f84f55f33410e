// A global shortcut's field, recorded by pressing the keys rather than typed: a click (or Enter) starts
// the recording, the modifiers held show as they are pressed, and the first other key ends it with the
// combination in the form the core prints ("Control+Shift+K"). Escape alone gives up and keeps what was
// there; Backspace or Delete alone empties a shortcut that may be empty. While it records, the desktop's
// shortcuts are let go (`pause_shortcuts`), so that pressing one of them reaches the field.
import { invoke } from "./bridge.js";
import { el } from "./dom.js";
import { t } from "./i18n.js";

// The modifiers in the order the core prints them, with the event's flag for each.
const MODIFIERS = [
  ["Control", "ctrlKey"],
  ["Alt", "altKey"],
  ["Shift", "shiftKey"],
  ["Super", "metaKey"],
];
const MODIFIER_CODES = /^(Control|Alt|Shift|Meta|OS|Super|Hyper|AltGraph)(Left|Right)?$/;
// The keys the core knows by the same name as the event's `code`.
const NAMED = new Set([
  "Space", "Enter", "Tab", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Escape",
  "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Minus", "Equal", "BracketLeft", "BracketRight",
  "Backslash", "Semicolon", "Quote", "Comma", "Period", "Slash", "Backquote", "NumpadAdd",
  "NumpadSubtract", "NumpadMultiply", "NumpadDivide", "NumpadDecimal", "NumpadEnter", "NumpadEqual",
  "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious", "AudioVolumeUp", "AudioVolumeDown",
  "AudioVolumeMute", "CapsLock", "NumLock", "ScrollLock", "PrintScreen", "Pause",
]);
// Keys that make a shortcut on their own; any other key needs a modifier with it.
const ALONE = /^(F([1-9]|1[0-9]|2[0-4])|Media\w+|AudioVolume\w+|PrintScreen|Pause)$/;

/** The core's name of the key `code` (a KeyboardEvent's), or null for a key it does not know. */
export function keyName(code) {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (/^Numpad[0-9]$/.test(code)) return code;
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
  return NAMED.has(code) ? code : null;
}

/** The modifiers `event` holds, in printed order. */
function held(event) {
  return MODIFIERS.filter(([, flag]) => event[flag]).map(([name]) => name);
}

/**
 * The combination `event` completes, as the core prints it; null while only modifiers are down;
 * {error} for a key that cannot be a shortcut (unknown, or a plain key without a modifier).
 */
export function combinationOf(event) {
  if (MODIFIER_CODES.test(event.code) || MODIFIER_CODES.test(event.key)) return null;
  const key = keyName(event.code);
  if (key === null) return { error: "unknownKey" };
  const modifiers = held(event);
  if (modifiers.length === 0 && !ALONE.test(key)) return { error: "needsModifier" };
  return { text: [...modifiers, key].join("+") };
}

/**
 * The field. `value` is the combination in use ("" for none); `optional` lets it be emptied. The
 * element's `value` is what the form saves, as for an input; `dataset.field` and `id` go on it too.
 */
export function shortcutRecorder({ value, optional, label }) {
  let current = value ?? "";
  let recording = false;
  const keys = el("button", { type: "button", className: "keys", "aria-label": label });
  const clear = optional
    ? el("button", { type: "button", className: "clear", onclick: () => set("") }, t("companion.shortcut.clear"))
    : null;
  const root = el("div", { className: "shortcut", dataset: { state: "idle" } }, keys, clear);
  Object.defineProperty(root, "value", { get: () => current, set: (text) => set(String(text ?? "")) });

  function caps(parts) {
    return parts.map((part) => el("kbd", {}, part));
  }

  function draw(parts = null) {
    if (recording) {
      const shown = parts && parts.length ? caps([...parts, "…"]) : [el("span", { className: "prompt" }, t("companion.shortcut.press"))];
      keys.replaceChildren(...shown);
    } else {
      keys.replaceChildren(...(current ? caps(current.split("+")) : [el("span", { className: "none" }, t("companion.shortcut.none"))]));
    }
    if (clear) clear.hidden = recording || current === "";
    root.dataset.state = recording ? "recording" : "idle";
  }

  function set(text) {
    current = text;
    stop();
    root.dispatchEvent(new Event("change", { bubbles: true }));
  }

  function begin() {
    if (recording) return;
    recording = true;
    invoke("pause_shortcuts", { paused: true }).catch(() => {});
    draw();
  }

  function stop() {
    if (recording) invoke("pause_shortcuts", { paused: false }).catch(() => {});
    recording = false;
    draw();
  }

  keys.addEventListener("click", () => (recording ? stop() : begin()));
  keys.addEventListener("blur", () => stop());
  keys.addEventListener("keydown", (event) => {
    if (!recording) {
      if (optional && (event.code === "Backspace" || event.code === "Delete")) {
        event.preventDefault();
        set("");
      }
      return;
    }
    event.preventDefault();
    event.stopPropagation();
    const plain = held(event).length === 0;
    if (plain && event.code === "Escape") return stop();
    if (plain && optional && (event.code === "Backspace" || event.code === "Delete")) return set("");
    const found = combinationOf(event);
    if (found === null) return draw(held(event));
    if (found.error) {
      keys.replaceChildren(el("span", { className: "prompt" }, t(`companion.shortcut.${found.error}`)));
      return;
    }
    set(found.text);
  });
  keys.addEventListener("keyup", (event) => {
    if (recording && combinationOf(event) === null) draw(held(event));
  });

  draw();
  return root;
}
