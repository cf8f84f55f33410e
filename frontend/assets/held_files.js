// The files held beside the pet: the pet page's piles and cards.
//
// The program holds the items (the core's document, "lab_load"), and sends the page the document after
// every change ("lab-document", with a revision: the page keeps the newest). The page asks only for the
// user's own changes, each one command: files dropped on the pet ("lab-drop") held ("lab_hold": one item
// per dropped file, or one stack for several dropped together), removed ("lab_remove"), brought back
// ("lab_undo"), locked or unlocked ("lab_lock"). Each item hangs as a pile beside the pet, where the core's layout says
// ("lab-layout": the pet's place in the window, each pile's point, the work area), one card per pile:
// the file's kind, its name and, for a stack, how many files it holds. While a drop is being copied
// ("lab-receiving") a card says so where it landed; while a drag is over the pet ("lab-hover") the pet
// glows to say a drop would land. A drop that was partly refused says why, for a moment.
//
// A pile pressed and moved a few points is dragged out of the window into another application
// ("lab_drag", with a picture of its card written by "lab_preview"): the page says, for a moment,
// whether the files were delivered or are still here. Each card of the open panel can also put its files
// on the phone's page ("phone_send").
//
// The page asks for the layout when it starts ("lab_geometry"). The layout also places the pet itself: the window grows around the pet and its piles, so the pet's
// canvas stands at the layout's origin (CSS custom properties on the root: --pet-x, --pet-y,
// --pet-width, --pet-height).
//
// The pile opens into a panel, one row per held item: while the pointer rests on it (it closes
// again a moment after the pointer left), or for good when asked ("lab-expand", the tray's "Show held
// files"), until a press anywhere outside it ("lab-collapse") or Escape. The panel lists the items by
// name: each can be locked (a locked item stays through "Remove all" and cannot be removed until it is
// unlocked) or removed, and "Undo" brings back what the last removal took ("lastRemoved" of the store,
// replaced by the next removal). A stack opens into the list of its files, each with a handle of its own
// that drags that one file out. The panel is used with the keyboard too: Tab between its controls, Enter
// opens a stack, Delete removes the item in focus, Escape goes back from a stack, then closes. A right
// click on a pile opens the panel for good on that item (the pet's own menu is for the pet, and never
// opens over the panel).
//
// What the phone sends is held by the program itself, whether or not this page listens: the page draws it
// like a dropped file. After every removal "Undo" stays within reach on the pet for a while, also when
// the panel closed with the last pile.
//
// The page tells the core where its piles and panel are ("lab_regions", relative to the pet, with
// whether something is open): the window grows to show them, drops land on them, and a press on them does not collapse. While a drag
// from another program comes near ("file-transfer-drag"), the pet glows as it does under a drag.
import { connected, invoke, listen } from "./bridge.js";
import { el, redrawKeepingFocus, replaceContent } from "./dom.js";
import { loadTexts, t, tCount } from "./i18n.js";

// A pile's card around its hanging point: (x − 8, y − 4), 80 × 86 points. The first SPREAD_PILES piles
// stand apart.
const CARD = { left: 8, top: 4, width: 80, height: 86 };
const SPREAD_PILES = 3;
const NOTICE_MS = 4000;
// The open panel: PANEL_WIDTH wide, a head of HEAD_HEIGHT (the title, "Undo", "Remove all"), one row
// of ROW_HEIGHT per item (or per file of the open stack), at most MAX_ROWS of them before the list
// scrolls, a line of PROBLEM_HEIGHT when something failed, inside PANEL_PADDING; GAP from the pile and
// kept EDGE points inside the work area.
const PANEL_WIDTH = 272;
const HEAD_HEIGHT = 36;
const ROW_HEIGHT = 44;
const MAX_ROWS = 6;
const PROBLEM_HEIGHT = 34;
const PANEL_PADDING = 8;
const GAP = 8;
const EDGE = 24;
// A pile opened by the pointer resting on it closes this long after the pointer left it.
const HOVER_CLOSE_MS = 500;
// "Undo" stays on the pet this long after a removal; its button's height.
const UNDO_MS = 10000;
const UNDO_HEIGHT = 30;

const report = (error) => console.error("held files:", error);

const state = {
  document: { state: { items: [], lastRemoved: [] } },
  layout: null, // the last "lab-layout"
  receiving: [], // drops being copied: {x, y, count}
  hover: false,
  dragNear: false, // a drag from another program is near the pet ("file-transfer-drag")
  open: null, // null: the pile is collapsed; "hover": open while the pointer is on it; "pinned": until a press outside
  stack: null, // the id of the stack the open panel lists the files of, or null for the list of items
  problem: null, // what the panel says failed (a save refused), until the next save goes through
  gone: new Set(), // the paths the panel found missing when it last looked
  revision: 0, // the revision of the document shown ("lab-document"); 0 until one came
  undoOffered: false, // "Undo" shown on the pet after a removal, for UNDO_MS
};
let undoTimer = null;
let root = null;
let noticeTimer = null;
let hoverTimer = null;
let reported = ""; // the regions last sent, relative to the pet

/** What the held files do with each event the core sends the pet page (payloads as the core sends them). */
export const heldEvents = {
  "lab-layout": (layout) => applyLayout(layout),
  "lab-hover": (hover) => {
    state.hover = hover?.active === true;
    document.documentElement.classList.toggle("drop-ready", state.hover);
  },
  "lab-receiving": (drop) => {
    state.receiving.push({ x: Number(drop?.x) || 0, y: Number(drop?.y) || 0, count: Number(drop?.count) || 1 });
    draw();
  },
  "lab-drop": (drop) => dropped(drop),
  "lab-expand": (expand) => {
    if (expand === true) openPile("pinned");
  },
  "lab-collapse": () => collapse(),
  "lab-document": (sent) => took(sent),
  "file-transfer-drag": (near) => {
    state.dragNear = near === true;
    document.documentElement.classList.toggle("drag-near", state.dragNear);
  },
};

/** Starts the held files on the pet page: listens first, then reads the store. */
export async function startHeldFiles() {
  root = el("div", { id: "held", "aria-live": "polite" });
  document.body.append(root);
  for (const [name, handle] of Object.entries(heldEvents)) listen(name, ({ payload }) => handle(payload));
  window.addEventListener("keydown", keyDown);
  // What the pointer opened stays open while the pointer is on the panel.
  document.addEventListener("pointermove", (event) => {
    if (state.open !== "hover") return;
    if (event.target instanceof Element && event.target.closest(".held-panel, .pile")) {
      clearTimeout(hoverTimer);
      hoverTimer = null;
    } else if (hoverTimer === null) {
      leftHovered();
    }
  });
  root.addEventListener("pointerdown", pressOnPile);
  // A right click on the held files opens them for good, on the item clicked, instead of the pet's menu.
  // While they are open, a right click anywhere on the window keeps them and opens no other menu: one
  // menu at a time. (A right click the page takes shows no menu of the window's: the shell shows none
  // for it.)
  document.addEventListener("contextmenu", (event) => {
    const on = event.target instanceof Element ? event.target.closest("#held .pile[data-id], #held .held-panel") : null;
    if (!on && state.open === null) return;
    event.preventDefault();
    if (!on) {
      openPile("pinned");
      return;
    }
    if (!on.matches(".pile[data-id]") || on.classList.contains("receiving")) return;
    openPile("pinned");
    root.querySelector(`.held-panel .held-row[data-id="${CSS.escape(on.dataset.id)}"]`)?.focus({ preventScroll: true });
  });
  document.addEventListener("pointermove", moveWhilePressed);
  document.documentElement.addEventListener("pointerleave", leftHovered);
  await connected();
  // The layouts sent before the page listened are lost: the page asks for the current one. A layout
  // that arrives while it asks is newer than the answer.
  const seen = state.layout;
  invoke("lab_geometry")
    .then((geometry) => {
      if (state.layout === seen) applyLayout(geometry);
    })
    .catch(report);
  await loadTexts();
  try {
    const loaded = await invoke("lab_load");
    // A document sent meanwhile is newer than the one loaded.
    if (isObject(loaded) && isObject(loaded.state) && state.revision === 0) state.document = loaded;
  } catch (error) {
    report(error); // no holding area (yet): the page keeps what is dropped in memory
  }
  draw();
}

function applyLayout(layout) {
  if (!isObject(layout) || !isObject(layout.origin) || !isObject(layout.pet)) return;
  state.layout = layout;
  const style = document.documentElement.style;
  style.setProperty("--pet-x", `${layout.origin.x}px`);
  style.setProperty("--pet-y", `${layout.origin.y}px`);
  style.setProperty("--pet-width", `${layout.pet.width}px`);
  style.setProperty("--pet-height", `${layout.pet.height}px`);
  draw();
}

function items() {
  const list = state.document?.state?.items;
  return Array.isArray(list) ? list : [];
}

function lastRemoved() {
  const list = state.document?.state?.lastRemoved;
  return Array.isArray(list) ? list : [];
}

function store() {
  if (!isObject(state.document.state)) state.document.state = {};
  return state.document.state;
}

function dropped(drop) {
  // The oldest copy under way is the one that ended.
  if (state.receiving.length > 0) state.receiving.shift();
  const paths = Array.isArray(drop?.paths) ? drop.paths.filter((p) => typeof p === "string") : [];
  if (drop?.blocked > 0) notice(drop.blockedReason === "appDataOff" ? "files.blockedAppData" : "files.blockedDenied", drop.blocked);
  if (paths.length > 0) change("lab_hold", { paths });
  draw();
}

// A document the program sent ("lab-document", or a command's answer): shown unless a newer one was.
function took(sent) {
  if (!isObject(sent) || !isObject(sent.document) || !isObject(sent.document.state)) return false;
  const revision = Number(sent.revision) || 0;
  if (revision < state.revision) return false;
  const removedBefore = JSON.stringify(lastRemoved().map((record) => record.id));
  state.revision = revision;
  state.document = sent.document;
  // A new removal, made here or anywhere else: "Undo" within reach on the pet for a while.
  const removedNow = lastRemoved().map((record) => record.id);
  if (removedNow.length > 0 && JSON.stringify(removedNow) !== removedBefore) offerUndo();
  if (state.stack !== null && !isStack(items().find((record) => record.id === state.stack))) state.stack = null;
  draw();
  return true;
}

// Asks the program for the user's change; true once it is made and shown. When it is refused, the
// panel says so, and shows what is still kept.
async function change(command, args = {}) {
  try {
    took(await invoke(command, args));
    if (state.problem !== null) {
      state.problem = null;
      draw();
    }
    return true;
  } catch (error) {
    report(error);
    state.problem = t("files.saveFailed");
    notice("files.saveFailed");
    draw();
    return false;
  }
}

// ---- Removing, locking, bringing back ----

// Removes the unlocked items among `ids`; they become what "Undo" brings back (see `took`).
async function remove(ids) {
  const chosen = items().filter((record) => ids.includes(String(record.id)) && record.locked !== true);
  if (chosen.length === 0) return;
  await change("lab_remove", { ids: chosen.map((record) => String(record.id)) });
}

function removeAll() {
  return remove(items().map((record) => String(record.id)));
}

// The last removal's items come back where they were.
function undo() {
  withdrawUndo();
  if (lastRemoved().length === 0) return;
  change("lab_undo");
}

function setLocked(id, locked) {
  const record = items().find((item) => String(item.id) === id);
  if (!record || record.locked === locked) return;
  change("lab_lock", { id, locked });
}

function offerUndo() {
  clearTimeout(undoTimer);
  state.undoOffered = true;
  undoTimer = setTimeout(withdrawUndo, UNDO_MS);
  draw();
}

// The pointer on "Undo" keeps it: it does not go from under a hand reaching for it. Its while starts
// again when the pointer leaves.
function keepUndo(kept) {
  clearTimeout(undoTimer);
  undoTimer = kept || !state.undoOffered ? null : setTimeout(withdrawUndo, UNDO_MS);
}

function withdrawUndo() {
  clearTimeout(undoTimer);
  undoTimer = null;
  if (!state.undoOffered) return;
  state.undoOffered = false;
  draw();
}

// Which of the held files are gone: the panel marks them, and keeps them until the user removes them.
async function lookForGone() {
  const paths = [...new Set(items().flatMap(pathsOf))];
  if (paths.length === 0) return;
  try {
    const there = new Set(await invoke("lab_existing", { paths }));
    const gone = new Set(paths.filter((path) => !there.has(path)));
    if ([...gone].join("\n") === [...state.gone].join("\n")) return;
    state.gone = gone;
    draw();
  } catch (error) {
    report(error);
  }
}

function notice(key, count = 0) {
  noticeText(count > 0 ? tCount(key, count) : t(key));
}

function noticeText(text) {
  clearTimeout(noticeTimer);
  const shown = el("p", { className: "held-notice", role: "status" }, text);
  root.querySelector(".held-notice")?.remove();
  root.append(shown);
  noticeTimer = setTimeout(() => shown.remove(), NOTICE_MS);
}

// ---- Dragging a pile out ----
// The core begins the desktop's drag while the button is still down, so the page asks as soon as the
// press has moved far enough to be no click.

const DRAG_OUT_DISTANCE = 6;
// The card's colour by kind, for the picture under the pointer.
const KIND_COLOURS = {
  picture: "#3f9d6b",
  pdf: "#d2493f",
  text: "#3d74d0",
  sheet: "#2f9a5a",
  archive: "#b7822b",
  media: "#8a55c9",
  other: "#7b8494",
};
const STACK_COLOUR = "#5b6475";
let press = null; // {id, path, x, y}: a press on a pile, a row or a file not yet moved far enough
let draggingOut = false;

// A pile or an item's row drags out all of the item's files; a file of an open stack only that file.
function pressOnPile(event) {
  if (event.button !== 0 || draggingOut || event.target.closest?.("button")) return;
  const pile = event.target.closest?.(".pile[data-id], .held-row[data-id], .held-file[data-path]");
  if (!pile || pile.classList.contains("receiving")) return;
  const path = pile.dataset.path ?? null;
  press = { id: path === null ? pile.dataset.id : state.stack, path, x: event.clientX, y: event.clientY };
  event.preventDefault(); // no text selection or page drag of the row's own
}

function moveWhilePressed(event) {
  if (!press) return;
  if ((event.buttons & 1) === 0) {
    press = null;
    return;
  }
  if (Math.hypot(event.clientX - press.x, event.clientY - press.y) < DRAG_OUT_DISTANCE) return;
  const record = items().find((item) => String(item.id) === press.id);
  const path = press.path;
  press = null;
  if (!record) return;
  if (path === null) dragOut(record).catch(report);
  else if (pathsOf(record).includes(path)) dragOut({ kind: "file", name: baseName(path), paths: [path] }).catch(report);
}

function pathsOf(record) {
  return (Array.isArray(record.paths) ? record.paths : []).filter((path) => typeof path === "string");
}

async function dragOut(record) {
  const paths = pathsOf(record);
  if (paths.length === 0) return;
  draggingOut = true;
  try {
    const icon = await invoke("lab_preview", { bytes: await preview(record, paths) });
    const outcome = await invoke("lab_drag", { paths, icon });
    notice(outcome === "Dropped" ? "files.delivered" : "files.stillHere", paths.length);
  } catch (error) {
    const text = String(error?.message ?? error);
    if (text.includes("file_unreadable")) {
      notice("files.dragUnreadable");
    } else if (!text.includes("drag gesture released") && !text.includes("drag already active")) {
      // A released button or a drag already under way is the user's own doing: nothing to say.
      report(error);
      notice("files.dragFailed");
    }
  } finally {
    draggingOut = false;
  }
}

// The picture under the pointer: the card's glyph, 48 × 48, as PNG bytes.
async function preview(record, paths) {
  const stack = record.kind === "stack";
  const name = typeof record.name === "string" ? record.name : baseName(paths[0] ?? "");
  const canvas = el("canvas", { width: 48, height: 48 });
  const g = canvas.getContext("2d");
  g.fillStyle = stack ? STACK_COLOUR : KIND_COLOURS[kindOf(name)];
  g.beginPath();
  g.roundRect(4, 2, 40, 44, 8);
  g.fill();
  g.fillStyle = "#fff";
  g.font = "bold 13px system-ui, sans-serif";
  g.textAlign = "center";
  g.textBaseline = "middle";
  g.fillText(stack ? String(paths.length) : extension(name) || "•", 24, 25, 36);
  const blob = await new Promise((resolve, reject) =>
    canvas.toBlob((made) => (made ? resolve(made) : reject(new Error("no picture"))), "image/png"),
  );
  return [...new Uint8Array(await blob.arrayBuffer())];
}

// Where an item's pile hangs (window-local points): the layout's point for it, else where the core
// would hang the item at index `index` beside the pet's body: apart from the one before by a card's width
// and 4 points (from the fourth on, 4 points out and down on the one before), on the layout's side.
function pileAt(record, index) {
  const layout = state.layout;
  const origin = layout?.origin ?? { x: 0, y: 0 };
  const known = layout?.positions?.[record.id];
  if (isObject(known)) return { x: origin.x + known.x, y: origin.y + known.y };
  const pet = layout?.pet ?? { width: 0, height: 0, body: { x: 0, y: 0, width: 1, height: 1 } };
  const body = pet.body ?? { x: 0, y: 0, width: 1, height: 1 };
  const stacked = Math.max(0, index - (SPREAD_PILES - 1));
  const out = (CARD.width + 4) * Math.min(index, SPREAD_PILES - 1) + 4 * stacked;
  const x = layout?.side === "left" ? pet.width * body.x - 40 - out : pet.width * (body.x + body.width) - 24 + out;
  return { x: origin.x + x, y: origin.y + pet.height * body.y + 4 * stacked };
}

// Opens the pile (`how`: "hover" or "pinned"); a pinned pile stays pinned when the pointer comes. Opened
// for good, the panel takes the keyboard's focus on its first row.
function openPile(how) {
  clearTimeout(hoverTimer);
  hoverTimer = null;
  const nothing = items().length === 0 && (how === "hover" || lastRemoved().length === 0);
  if (nothing || state.open === how || state.open === "pinned") return;
  state.open = how;
  if (how === "pinned") state.stack = null;
  draw();
  if (how === "pinned") (root.querySelector(".held-panel li[tabindex]") ?? root.querySelector(".held-panel button"))?.focus({ preventScroll: true });
  lookForGone();
}

function collapse() {
  clearTimeout(hoverTimer);
  hoverTimer = null;
  if (state.open === null) return;
  state.open = null;
  state.stack = null;
  draw();
}

// The pointer left what the pointer opened: it closes unless the pointer comes back meanwhile.
function leftHovered() {
  if (state.open !== "hover" || hoverTimer !== null) return;
  hoverTimer = setTimeout(collapse, HOVER_CLOSE_MS);
}

function openStack(id) {
  if (!isStack(items().find((record) => String(record.id) === id))) return;
  state.stack = id;
  if (state.open === "hover") state.open = "pinned"; // what the user works in stays
  draw();
  root.querySelector(".held-panel .held-file")?.focus({ preventScroll: true });
}

function closeStack() {
  const id = state.stack;
  state.stack = null;
  draw();
  root.querySelector(`.held-panel .held-row[data-id="${CSS.escape(String(id))}"]`)?.focus({ preventScroll: true });
}

// The keys of the open panel: Enter opens a stack, Delete removes the item in focus, Escape goes back
// from a stack and then closes. Any key in the panel keeps it open for good.
function keyDown(event) {
  if (event.key === "Escape") {
    if (state.stack !== null) closeStack();
    else collapse();
    return;
  }
  if ((event.key === "Enter" || event.key === " ") && event.target instanceof Element && event.target.matches("#held > .pile[data-id]")) {
    event.preventDefault();
    openPile("pinned");
    return;
  }
  const row = event.target instanceof Element ? event.target.closest(".held-panel .held-row[data-id]") : null;
  if (state.open === "hover" && event.target instanceof Element && event.target.closest(".held-panel")) state.open = "pinned";
  if (!row || event.target !== row) return;
  if (event.key === "Enter") {
    event.preventDefault();
    openStack(row.dataset.id);
  } else if (event.key === "Delete" || event.key === "Backspace") {
    event.preventDefault();
    const rows = [...root.querySelectorAll(".held-panel .held-row[data-id]")];
    const next = rows[rows.indexOf(row) + 1] ?? rows[rows.indexOf(row) - 1];
    remove([row.dataset.id]).then(() => {
      const focus = next && root.querySelector(`.held-panel .held-row[data-id="${CSS.escape(next.dataset.id)}"]`);
      (focus ?? (root.querySelector(".held-panel li[tabindex]") ?? root.querySelector(".held-panel button")))?.focus({ preventScroll: true });
    });
  }
}

function isStack(record) {
  return record?.kind === "stack" && pathsOf(record).length > 1;
}

// The rows the open panel lists: the items, or the files of the open stack.
function panelRows() {
  if (state.stack !== null) {
    const record = items().find((item) => item.id === state.stack);
    if (isStack(record)) return pathsOf(record).length;
    state.stack = null;
  }
  return Math.max(1, items().length);
}

// The open panel's box in window-local points, beside the piles: away from the pet when the work area
// has room there (right of piles on the pet's right, left of piles on its left), else above them, else
// below them, else towards the pet; always kept inside the work area.
function panelBox() {
  const width = PANEL_WIDTH;
  const height = 2 * PANEL_PADDING + HEAD_HEIGHT + Math.min(MAX_ROWS, panelRows()) * ROW_HEIGHT + (state.problem ? PROBLEM_HEIGHT : 0);
  const list = items();
  const pile = (list.length > 0 ? list : [{}]).map((record, index) => cardBox(pileAt(record, index))).reduce(united);
  const work = isObject(state.layout?.work) ? state.layout.work : { x: -Infinity, y: -Infinity, width: Infinity, height: Infinity };
  const inside = (box) =>
    box.x >= work.x + EDGE && box.y >= work.y + EDGE && box.x + width <= work.x + work.width - EDGE && box.y + height <= work.y + work.height - EDGE;
  const alignedLeft = Math.max(work.x + EDGE, Math.min(pile.x, work.x + work.width - EDGE - width));
  const alignedTop = Math.max(work.y + EDGE, Math.min(pile.y, work.y + work.height - EDGE - height));
  const right = { x: pile.x + pile.width + GAP, y: alignedTop };
  const left = { x: pile.x - GAP - width, y: alignedTop };
  const onLeft = state.layout?.side === "left";
  const candidates = [onLeft ? left : right, { x: alignedLeft, y: pile.y - GAP - height }, { x: alignedLeft, y: pile.y + pile.height + GAP }, onLeft ? right : left];
  const chosen = candidates.find(inside) ?? candidates[0];
  const x = Number.isFinite(work.width) ? Math.max(Math.min(chosen.x, work.x + work.width - EDGE - width), work.x + EDGE) : chosen.x;
  const y = Number.isFinite(work.height) ? Math.max(Math.min(chosen.y, work.y + work.height - EDGE - height), work.y + EDGE) : chosen.y;
  return { x, y, width, height };
}

// The box around both.
function united(a, b) {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, width: Math.max(a.x + a.width, b.x + b.width) - x, height: Math.max(a.y + a.height, b.y + b.height) - y };
}

function draw() {
  if (!root) return;
  // The panel stays open after its last item went while "Undo" can bring something back.
  if (items().length === 0 && (lastRemoved().length === 0 || state.open === "hover")) state.open = null;
  redrawKeepingFocus(root, () => {
    const shown = state.open === null ? [...piles(), undoOnPet()] : [...piles(), panel()];
    const waiting = state.receiving.map((drop) =>
      el(
        "div",
        { className: "pile receiving", style: boxStyle({ x: drop.x, y: drop.y }) },
        el("span", { className: "spinner", "aria-hidden": "true" }),
        el("span", { className: "name" }, tCount("files.receiving", drop.count)),
      ),
    );
    const notices = [...root.querySelectorAll(".held-notice")];
    replaceContent(root, ...shown, ...waiting, ...notices);
  });
  root.dataset.open = state.open ?? "no";
  reportRegions();
}

// Whether "Undo" shows on the pet: for a while after a removal, while the panel (which has its own) is
// closed and there is something to bring back.
function undoShown() {
  return state.undoOffered && state.open === null && lastRemoved().length > 0;
}

// Where "Undo" shows on the pet: under the piles, or where the first pile hung when none is left.
function undoBox() {
  const list = items();
  const last = cardBox(pileAt(list[list.length - 1] ?? {}, Math.max(0, list.length - 1)));
  const y = list.length > 0 ? last.y + last.height + 4 : last.y + (last.height - UNDO_HEIGHT) / 2;
  return { x: last.x, y, width: CARD.width, height: UNDO_HEIGHT };
}

function undoOnPet() {
  if (!undoShown()) return null;
  const box = undoBox();
  const made = button("undo-on-pet", t("files.undo"), undo, t("files.undo"));
  made.addEventListener("pointerenter", () => keepUndo(true));
  made.addEventListener("pointerleave", () => keepUndo(false));
  made.style.cssText = `left:${box.x}px;top:${box.y}px;width:${box.width}px;height:${box.height}px`;
  return made;
}

// The collapsed piles: each item's card where it hangs; the pointer resting on one opens them.
function piles() {
  return items().map((record, index) => {
    const pile = card(record, pileAt(record, index));
    pile.addEventListener("pointerenter", () => openPile("hover"));
    return pile;
  });
}

// A small button of the panel: `label` names it for screen readers and as its tooltip.
function button(className, label, act, text = "") {
  const made = el("button", { className, type: "button", title: label, onclick: act, dataset: { focusKey: className } }, text);
  made.setAttribute("aria-label", label);
  made.addEventListener("pointerdown", (event) => event.stopPropagation()); // a press here drags nothing out
  return made;
}

function panel() {
  const box = panelBox();
  const open = state.stack === null ? null : items().find((record) => record.id === state.stack);
  const head = open
    ? el(
        "div",
        { className: "held-head" },
        button("back", t("files.back"), closeStack),
        el("p", { className: "held-title" }, displayName(open)),
      )
    : el(
        "div",
        { className: "held-head" },
        el("p", { className: "held-title" }, t("files.heldTitle")),
        lastRemoved().length > 0 ? button("undo", t("files.undo"), undo, t("files.undo")) : null,
        items().some((record) => record.locked !== true) ? button("remove-all", t("files.removeAll"), removeAll, t("files.removeAll")) : null,
      );
  const rows = open
    ? pathsOf(open).map((path) => fileRow(path))
    : items().length > 0
      ? items().map((record) => itemRow(record))
      : [el("li", { className: "held-empty" }, t("files.nothingHeld"))];
  const list = el("ul", { className: "held-list", style: `max-height:${MAX_ROWS * ROW_HEIGHT}px` }, ...rows);
  list.setAttribute("aria-label", open ? displayName(open) : t("files.heldTitle"));
  const shown = el(
    "div",
    { className: "held-panel", role: "dialog", style: `left:${box.x}px;top:${box.y}px;width:${box.width}px;height:${box.height}px` },
    head,
    list,
    state.problem ? el("p", { className: "held-problem", role: "alert" }, state.problem) : null,
  );
  shown.setAttribute("aria-label", t("files.heldTitle"));
  return shown;
}

function displayName(record) {
  const paths = pathsOf(record);
  if (record.kind === "stack") return tCount("files.stackName", paths.length);
  return typeof record.name === "string" && record.name !== "" ? record.name : baseName(paths[0] ?? "");
}

// An item's row: what it is, whether it is locked or gone, and its buttons (send to the phone, remove
// (unusable while locked), lock or unlock, open a stack: those that always show last), each always in
// its place. The row itself takes the focus: Enter, Delete.
function itemRow(record) {
  const id = String(record.id ?? "");
  const name = displayName(record);
  const stack = isStack(record);
  const locked = record.locked === true;
  const gone = pathsOf(record).some((path) => state.gone.has(path));
  const details = [
    locked ? t("files.locked") : null,
    gone ? t("files.gone") : null,
    stack ? pathsOf(record).map(baseName).join(", ") : null,
  ].filter(Boolean);
  const row = el(
    "li",
    {
      className: `held-row${stack ? " stack" : ""}${locked ? " locked" : ""}${gone ? " gone" : ""}`,
      tabIndex: 0,
      dataset: { id, focusKey: `row:${id}` },
    },
    el("span", { className: "glyph", dataset: { kind: kindOf(stack ? "" : name) }, "aria-hidden": "true" }, stack ? String(pathsOf(record).length) : extension(name)),
    el("span", { className: "text" }, el("span", { className: "name", title: name }, name), details.length > 0 ? el("span", { className: "detail" }, details.join(" · ")) : null),
    el(
      "span",
      { className: "actions" },
      keyed(phoneButton(record), id),
      // A locked item's × stays in its place, unusable, so that no other button moves under the pointer.
      keyed(lockedOut(button("remove", t("files.remove", { name }), () => remove([id])), locked), id),
      keyed(button(`lock${locked ? " on" : ""}`, t(locked ? "files.unlock" : "files.lock", { name }), () => setLocked(id, !locked)), id),
      stack ? keyed(button("open", t("files.openStack", { name }), () => openStack(id)), id) : null,
    ),
  );
  row.setAttribute("aria-label", [name, ...details].join(", "));
  if (stack) row.addEventListener("click", (event) => event.target.closest("button") || openStack(id));
  row.querySelector(".lock").setAttribute("aria-pressed", String(locked));
  return row;
}

// A button that cannot be used while its item is locked (and says so to screen readers).
function lockedOut(made, locked) {
  made.disabled = locked;
  return made;
}

// A button's focus key within its row, so that the focus stays on it when the panel is drawn again.
function keyed(made, id) {
  made.dataset.focusKey = `${made.classList[0]}:${id}`;
  return made;
}

// A file of the open stack: its handle drags this one file out.
function fileRow(path) {
  const name = baseName(path);
  const gone = state.gone.has(path);
  const handle = el("span", { className: "handle", role: "img", title: t("files.dragHandle", { name }) });
  handle.setAttribute("aria-label", t("files.dragHandle", { name }));
  const row = el(
    "li",
    { className: `held-file${gone ? " gone" : ""}`, tabIndex: 0, dataset: { path, focusKey: `file:${path}` } },
    handle,
    el("span", { className: "glyph", dataset: { kind: kindOf(name) }, "aria-hidden": "true" }, extension(name)),
    el("span", { className: "text" }, el("span", { className: "name" }, name), gone ? el("span", { className: "detail" }, t("files.gone")) : null),
  );
  row.setAttribute("aria-label", gone ? `${name}, ${t("files.gone")}` : name);
  return row;
}

// A card's button that puts its files on the phone's page: the core starts the phone link, or shows it
// again, when no phone page is open.
function phoneButton(record) {
  return button("to-phone", t("files.toPhone"), () => sendToPhone(record));
}

async function sendToPhone(record) {
  const paths = pathsOf(record);
  if (paths.length === 0) return;
  try {
    const sent = await invoke("phone_send", { paths });
    notice("files.onPhone", Number(sent?.sent) || paths.length);
  } catch (error) {
    report(error);
    noticeText(String(error?.message ?? error));
  }
}

// Tells the core where the piles, the panel and the cards of copies under way are, relative to the pet
// (the page's points with the layout's origin), and whether something is open. Only a change is sent.
function reportRegions() {
  const layout = state.layout;
  if (!isObject(layout?.origin)) return;
  const list = items();
  const regions = list.map((record, index) => cardBox(pileAt(record, index)));
  if (state.open !== null) {
    const { x, y, width, height } = panelBox();
    regions.push({ x, y, width, height });
  }
  regions.push(...state.receiving.map((drop) => cardBox(drop)));
  if (undoShown()) regions.push(undoBox());
  const origin = { x: Number(layout.origin.x) || 0, y: Number(layout.origin.y) || 0 };
  const open = state.open !== null;
  const relative = JSON.stringify([open, regions.map((r) => [r.x - origin.x, r.y - origin.y, r.width, r.height])]);
  if (relative === reported) return;
  reported = relative;
  invoke("lab_regions", { regions, origin, open }).catch((error) => {
    reported = "";
    report(error);
  });
}

function cardBox(at) {
  return { x: at.x - CARD.left, y: at.y - CARD.top, width: CARD.width, height: CARD.height };
}

function card(record, at) {
  const stack = record.kind === "stack";
  const paths = Array.isArray(record.paths) ? record.paths : [];
  const name = stack ? tCount("files.stackName", paths.length) : typeof record.name === "string" ? record.name : baseName(paths[0] ?? "");
  const id = String(record.id ?? "");
  // The collapsed pile takes the focus too: Enter opens the panel.
  const shown = el(
    "div",
    {
      className: `pile${stack ? " stack" : ""}${record.locked ? " locked" : ""}`,
      style: boxStyle(at),
      // The files' own names: the full paths are the holding area's private copies.
      title: paths.map(baseName).join("\n"),
      tabIndex: 0,
      role: "button",
      dataset: { id, focusKey: `pile:${id}` },
    },
    el("span", { className: "glyph", dataset: { kind: kindOf(stack ? "" : name) } }, stack ? String(paths.length) : extension(name)),
    el("span", { className: "name" }, name),
    record.locked === true ? el("span", { className: "padlock", "aria-hidden": "true" }) : null,
  );
  shown.setAttribute("aria-label", [name, record.locked === true ? t("files.locked") : null, t("files.heldTitle")].filter(Boolean).join(", "));
  return shown;
}

function boxStyle(at) {
  return `left:${at.x - CARD.left}px;top:${at.y - CARD.top}px;width:${CARD.width}px;height:${CARD.height}px`;
}

function baseName(path) {
  const parts = String(path).split("/").filter(Boolean);
  return parts[parts.length - 1] ?? String(path);
}

function extension(name) {
  const dot = name.lastIndexOf(".");
  const ext = dot > 0 ? name.slice(dot + 1) : "";
  return ext.length > 0 && ext.length <= 4 ? ext.toUpperCase() : "";
}

// A colour family for the file's kind.
function kindOf(name) {
  const ext = extension(name).toLowerCase();
  if (["png", "jpg", "jpeg", "gif", "webp", "svg", "heic", "bmp"].includes(ext)) return "picture";
  if (["pdf"].includes(ext)) return "pdf";
  if (["doc", "docx", "odt", "txt", "md", "rtf"].includes(ext)) return "text";
  if (["xls", "xlsx", "ods", "csv"].includes(ext)) return "sheet";
  if (["zip", "gz", "xz", "tar", "7z", "rar"].includes(ext)) return "archive";
  if (["mp3", "wav", "ogg", "flac", "mp4", "mkv", "webm", "mov"].includes(ext)) return "media";
  return "other";
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}
