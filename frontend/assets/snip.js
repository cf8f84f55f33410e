// The region picker, one page per display in an overlay the core opens over it while a screen snip is
// taken. Its address names the snip's generation ("snip.html?snip=4", "&mode=chat" for a chat snip).
//
// A drag selects a rectangle; holding Space while dragging moves it instead of resizing it. Letting go
// sends the rectangle to the core as fractions of the page ("finish_snip"), which cuts that part out of
// the picture taken when the snip began; a rectangle narrower or lower than 3 pixels is dropped and the
// user may drag again. "Whole screen" sends the whole page. Escape, a right click or a cancelled pointer
// ends the snip ("cancel_snip"). The core closes the overlays either way. The shade over the screen is
// the window's (`backdrop_dim`, as `--snip-tint`) until this page says it lays its own.
import { invoke, listening, shaded } from "./bridge.js";
import { loadTexts, t } from "./i18n.js";

// The smallest rectangle kept, in page pixels each way.
export const MIN_SIDE = 3;

const query = new URLSearchParams(window.location.search);
const generation = Number(query.get("snip") ?? 0);
const chat = query.get("mode") === "chat";

const picker = document.getElementById("picker");
const selection = picker.querySelector(".selection");
const size = picker.querySelector(".size");
const horizontal = picker.querySelector(".cross.horizontal");
const vertical = picker.querySelector(".cross.vertical");
const full = picker.querySelector(".full");

// The drag under way: where it started and where the pointer is, in page pixels; `moving` while Space
// is held, when the pointer carries the whole rectangle.
const drag = { active: false, pointer: null, x0: 0, y0: 0, x1: 0, y1: 0, moving: false };
let done = false;

function rectangle() {
  const left = Math.max(0, Math.min(drag.x0, drag.x1));
  const top = Math.max(0, Math.min(drag.y0, drag.y1));
  const right = Math.min(window.innerWidth, Math.max(drag.x0, drag.x1));
  const bottom = Math.min(window.innerHeight, Math.max(drag.y0, drag.y1));
  return { left, top, width: Math.max(0, right - left), height: Math.max(0, bottom - top) };
}

function draw() {
  picker.dataset.state = drag.active ? "selecting" : "idle";
  if (!drag.active) return;
  const box = rectangle();
  Object.assign(selection.style, {
    left: `${box.left}px`,
    top: `${box.top}px`,
    width: `${box.width}px`,
    height: `${box.height}px`,
  });
  selection.dataset.room = box.top < 30 ? "below" : "above";
  size.textContent = `${Math.round(box.width)} × ${Math.round(box.height)}`;
}

function aim(x, y) {
  horizontal.style.top = `${y}px`;
  vertical.style.left = `${x}px`;
  picker.dataset.pointer = "here";
}

// Ends the snip with `region` (fractions of the page), or cancels it when there is none. Only once.
async function end(region) {
  if (done) return;
  done = true;
  try {
    if (region) await invoke("finish_snip", { generation, region });
    else await invoke("cancel_snip", { generation });
  } catch {
    // The core has already said what went wrong, in the speech bubble, and closed the overlays.
  }
}

function cancel() {
  drag.active = false;
  draw();
  void end(null);
}

picker.addEventListener("pointerdown", (event) => {
  if (done || event.target.closest(".bar")) return;
  if (event.button === 2) {
    event.preventDefault();
    cancel();
    return;
  }
  if (event.button !== 0) return;
  event.preventDefault();
  picker.setPointerCapture(event.pointerId);
  Object.assign(drag, { active: true, pointer: event.pointerId, x0: event.clientX, y0: event.clientY, x1: event.clientX, y1: event.clientY });
  draw();
});

picker.addEventListener("pointermove", (event) => {
  aim(event.clientX, event.clientY);
  if (!drag.active || event.pointerId !== drag.pointer) return;
  if (drag.moving) {
    const dx = event.clientX - drag.x1;
    const dy = event.clientY - drag.y1;
    drag.x0 += dx;
    drag.y0 += dy;
  }
  drag.x1 = event.clientX;
  drag.y1 = event.clientY;
  draw();
});

picker.addEventListener("pointerup", (event) => {
  if (!drag.active || event.pointerId !== drag.pointer) return;
  drag.x1 = event.clientX;
  drag.y1 = event.clientY;
  drag.active = false;
  const box = rectangle();
  draw();
  if (box.width < MIN_SIDE || box.height < MIN_SIDE) return;  // a click or a slip: drag again
  const width = window.innerWidth;
  const height = window.innerHeight;
  void end({
    left: box.left / width,
    top: box.top / height,
    right: (box.left + box.width) / width,
    bottom: (box.top + box.height) / height,
  });
});

picker.addEventListener("pointercancel", (event) => {
  if (drag.active && event.pointerId === drag.pointer) cancel();
});
picker.addEventListener("pointerleave", () => (picker.dataset.pointer = "away"));
picker.addEventListener("contextmenu", (event) => event.preventDefault());

window.addEventListener("keydown", (event) => {
  if (event.key === "Escape") {
    event.preventDefault();
    cancel();
  } else if (event.key === " ") {
    event.preventDefault();
    drag.moving = true;
  }
});
window.addEventListener("keyup", (event) => {
  if (event.key === " ") drag.moving = false;
});

full.addEventListener("click", () => void end({ left: 0, top: 0, right: 1, bottom: 1 }));
// What the user did on the overlay before now comes to the handlers above.
void listening();
// The window dims the screen's picture until the page's own shade is on the screen: told once a frame
// with it has been drawn (the frame after the next one has begun), not when the shade is merely styled,
// or the picture would show bare while the page's frame is still on its way.
requestAnimationFrame(() => requestAnimationFrame(() => void shaded()));

await loadTexts();
picker.querySelector(".hint").textContent = t(chat ? "snip.hintChat" : "snip.hint");
full.textContent = t("snip.full");
document.title = t("host.titleSnip");
