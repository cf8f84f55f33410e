// Small helpers the pages build their elements with.

/**
 * Makes a `tag` element. `props`: "dataset" fills data attributes, "on<event>" adds a listener, a
 * property the element has is set as a property, anything else as an attribute. Children that are null
 * or undefined are left out (a part a page does not show).
 */
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  fill(node, ...children);
  return node;
}

/** Adds `children` to `node`, leaving out null and undefined. */
function fill(node, ...children) {
  node.append(...children.filter((child) => child !== null && child !== undefined));
}

/** Gives `node` the `children` in place of what it held; null and undefined are left out. */
export function replaceContent(node, ...children) {
  node.replaceChildren();
  fill(node, ...children);
}

/** Empties `node`. */
export function clear(node) {
  node.replaceChildren();
}

/** How long a confirmation stays before it fades, and how long the fade takes. */
export const NOTICE_MS = 5000;
export const FADE_MS = 400;

/**
 * A page's two message lines: `notice` (role status) for what went well, `error` (role alert) for what
 * failed. notify(text) says something new and takes an error away; the notice fades by itself after
 * NOTICE_MS (a confirmation read once has nothing more to say, and one left standing would greet the
 * user again the next time the window shows). fail(text) shows an error, which stays until the next
 * action, and leaves the notice; clear() takes both away, as a new action of the user begins.
 */
export function messageLines(notice, error) {
  let timers = [];
  const stopFading = () => {
    for (const timer of timers) clearTimeout(timer);
    timers = [];
    notice?.classList.remove("fading");
  };
  return {
    notify(text) {
      stopFading();
      if (notice) {
        notice.textContent = text;
        timers = [
          setTimeout(() => notice.classList.add("fading"), NOTICE_MS - FADE_MS),
          setTimeout(() => {
            notice.textContent = "";
            stopFading();
          }, NOTICE_MS),
        ];
      }
      error.textContent = "";
    },
    fail(text) {
      error.textContent = text;
    },
    clear() {
      stopFading();
      if (notice) notice.textContent = "";
      error.textContent = "";
    },
  };
}

/**
 * Runs `draw`, which builds anew what `container` holds, and gives the focus back to the field that had
 * it (found again by its data-focus-key), with its selection: a redrawn section keeps the user typing.
 */
export function redrawKeepingFocus(container, draw) {
  const focused = document.activeElement;
  const key = container.contains(focused) ? focused.dataset.focusKey : undefined;
  // Boxes and buttons have no selection (theirs reads as null, and setting one throws).
  const selection = key && typeof focused.selectionStart === "number" ? [focused.selectionStart, focused.selectionEnd] : null;
  draw();
  if (!key) return;
  const again = [...container.querySelectorAll("[data-focus-key]")].find((node) => node.dataset.focusKey === key);
  again?.focus();
  if (again && selection && again.setSelectionRange) again.setSelectionRange(...selection);
}
