// The files held beside the pet: the pet page's piles and cards.
//
// Files dropped on the pet ("lab-drop") become items of the holding area's store, which the page owns
// and keeps in the core's document ("lab_load", "lab_save"): one item per dropped file, or one stack for
// several dropped together. Each item hangs as a pile beside the pet, where the core's layout says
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
// The pile opens into a panel of cards, one per held item: while the pointer rests on it (it closes
// again a moment after the pointer left), or for good when asked ("lab-expand", the tray's "Show held
// files"), until a press anywhere outside it ("lab-collapse") or Escape. The page tells the core where
// its piles and panel are ("lab_regions", relative to the pet, with whether something is open): the
// window grows to show them, drops land on them, and a press on them does not collapse. While a drag
// from another program comes near ("file-transfer-drag"), the pet glows as it does under a drag.
import { connected, invoke, listen } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { loadTexts, t, tCount } from "./i18n.js";

// A pile's card around its hanging point: (x − 8, y − 4), 80 × 86 points.
const CARD = { left: 8, top: 4, width: 80, height: 86 };
const NOTICE_MS = 4000;
// The open panel: cards in rows of at most PANEL_COLUMNS, GAP apart, inside PANEL_PADDING, below a title
// of TITLE_HEIGHT; kept EDGE points inside the work area.
const PANEL_COLUMNS = 3;
const GAP = 8;
const PANEL_PADDING = 10;
const TITLE_HEIGHT = 22;
const EDGE = 24;
// A pile opened by the pointer resting on it closes this long after the pointer left it.
const HOVER_CLOSE_MS = 500;

const report = (error) => console.error("held files:", error);

const state = {
  document: { state: { items: [], lastRemoved: [] } },
  layout: null, // the last "lab-layout"
  receiving: [], // drops being copied: {x, y, count}
  hover: false,
  dragNear: false, // a drag from another program is near the pet ("file-transfer-drag")
  open: null, // null: the pile is collapsed; "hover": open while the pointer is on it; "pinned": until a press outside
};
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
  window.addEventListener("keydown", (event) => {
    if (event.key === "Escape") collapse();
  });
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
    if (isObject(loaded) && isObject(loaded.state)) state.document = loaded;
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

function dropped(drop) {
  // The oldest copy under way is the one that ended.
  if (state.receiving.length > 0) state.receiving.shift();
  const paths = Array.isArray(drop?.paths) ? drop.paths.filter((p) => typeof p === "string") : [];
  if (drop?.blocked > 0) notice(drop.blockedReason === "appDataOff" ? "files.blockedAppData" : "files.blockedDenied", drop.blocked);
  if (paths.length > 0) {
    const record = {
      id: globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`,
      kind: paths.length === 1 ? "file" : "stack",
      paths,
      name: paths.length === 1 ? baseName(paths[0]) : `${paths.length} items`,
      addedAt: Date.now(),
      locked: false,
      snippet: false,
    };
    const store = state.document.state;
    store.items = [...items(), record];
    invoke("lab_save", { view: state.document }).catch((error) => {
      report(error);
      notice("files.saveFailed");
    });
  }
  draw();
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
let press = null; // {id, x, y}: a press on a pile not yet moved far enough
let draggingOut = false;

function pressOnPile(event) {
  if (event.button !== 0 || draggingOut) return;
  const pile = event.target.closest?.(".pile[data-id]");
  if (!pile || pile.classList.contains("receiving")) return;
  press = { id: pile.dataset.id, x: event.clientX, y: event.clientY };
  event.preventDefault(); // no text selection or page drag of the card's own
}

function moveWhilePressed(event) {
  if (!press) return;
  if ((event.buttons & 1) === 0) {
    press = null;
    return;
  }
  if (Math.hypot(event.clientX - press.x, event.clientY - press.y) < DRAG_OUT_DISTANCE) return;
  const record = items().find((item) => String(item.id) === press.id);
  press = null;
  if (record) dragOut(record).catch(report);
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
// would hang the item at index `index` beside the pet's body.
function pileAt(record, index) {
  const layout = state.layout;
  const origin = layout?.origin ?? { x: 0, y: 0 };
  const known = layout?.positions?.[record.id];
  if (isObject(known)) return { x: origin.x + known.x, y: origin.y + known.y };
  const pet = layout?.pet ?? { width: 0, height: 0, body: { x: 0, y: 0, width: 1, height: 1 } };
  const body = pet.body ?? { x: 0, y: 0, width: 1, height: 1 };
  return {
    x: origin.x + pet.width * (body.x + body.width) - 24 + 4 * index,
    y: origin.y + pet.height * body.y + 4 * index,
  };
}

// Opens the pile (`how`: "hover" or "pinned"); a pinned pile stays pinned when the pointer comes.
function openPile(how) {
  clearTimeout(hoverTimer);
  hoverTimer = null;
  if (items().length === 0 || state.open === how || state.open === "pinned") return;
  state.open = how;
  draw();
}

function collapse() {
  clearTimeout(hoverTimer);
  hoverTimer = null;
  if (state.open === null) return;
  state.open = null;
  draw();
}

// The pointer left what the pointer opened: it closes unless the pointer comes back meanwhile.
function leftHovered() {
  if (state.open !== "hover" || hoverTimer !== null) return;
  hoverTimer = setTimeout(collapse, HOVER_CLOSE_MS);
}

// The open panel's box in window-local points, beside the first pile: to its right when the work area
// has room there, else above it, else below it, else to its left; always kept inside the work area.
function panelBox(count) {
  const columns = Math.min(PANEL_COLUMNS, count);
  const rows = Math.ceil(count / columns);
  const width = 2 * PANEL_PADDING + columns * CARD.width + (columns - 1) * GAP;
  const height = 2 * PANEL_PADDING + TITLE_HEIGHT + rows * CARD.height + (rows - 1) * GAP;
  const pile = cardBox(pileAt(items()[0], 0));
  const work = isObject(state.layout?.work) ? state.layout.work : { x: -Infinity, y: -Infinity, width: Infinity, height: Infinity };
  const inside = (box) =>
    box.x >= work.x + EDGE && box.y >= work.y + EDGE && box.x + width <= work.x + work.width - EDGE && box.y + height <= work.y + work.height - EDGE;
  const alignedLeft = Math.max(work.x + EDGE, Math.min(pile.x, work.x + work.width - EDGE - width));
  const alignedTop = Math.max(work.y + EDGE, Math.min(pile.y, work.y + work.height - EDGE - height));
  const candidates = [
    { x: pile.x + pile.width + GAP, y: alignedTop },
    { x: alignedLeft, y: pile.y - GAP - height },
    { x: alignedLeft, y: pile.y + pile.height + GAP },
    { x: pile.x - GAP - width, y: alignedTop },
  ];
  const chosen = candidates.find(inside) ?? candidates[0];
  const x = Number.isFinite(work.width) ? Math.max(Math.min(chosen.x, work.x + work.width - EDGE - width), work.x + EDGE) : chosen.x;
  const y = Number.isFinite(work.height) ? Math.max(Math.min(chosen.y, work.y + work.height - EDGE - height), work.y + EDGE) : chosen.y;
  return { x, y, width, height, columns };
}

function draw() {
  if (!root) return;
  if (items().length === 0) state.open = null;
  const shown = state.open === null ? piles() : [...piles(), panel()];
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
  root.dataset.open = state.open ?? "no";
  reportRegions();
}

// The collapsed piles: each item's card where it hangs; the pointer resting on one opens them.
function piles() {
  return items().map((record, index) => {
    const pile = card(record, pileAt(record, index));
    pile.addEventListener("pointerenter", () => openPile("hover"));
    return pile;
  });
}

function panel() {
  const list = items();
  const box = panelBox(list.length);
  const cards = list.map((record, index) => {
    const shown = card(record, {
      x: PANEL_PADDING + (index % box.columns) * (CARD.width + GAP) + CARD.left,
      y: PANEL_PADDING + TITLE_HEIGHT + Math.floor(index / box.columns) * (CARD.height + GAP) + CARD.top,
    });
    shown.append(phoneButton(record));
    return shown;
  });
  const shown = el(
    "div",
    { className: "held-panel", role: "group", style: `left:${box.x}px;top:${box.y}px;width:${box.width}px;height:${box.height}px` },
    el("p", { className: "held-title" }, t("files.heldTitle")),
    ...cards,
  );
  shown.setAttribute("aria-label", t("files.heldTitle"));
  return shown;
}

// A card's button that puts its files on the phone's page: the core starts the phone link, or shows it
// again, when no phone page is open.
function phoneButton(record) {
  const label = t("files.toPhone");
  const button = el("button", { className: "to-phone", type: "button", title: label, onclick: () => sendToPhone(record) });
  button.setAttribute("aria-label", label);
  button.addEventListener("pointerdown", (event) => event.stopPropagation()); // a press here drags nothing out
  return button;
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
    const { x, y, width, height } = panelBox(list.length);
    regions.push({ x, y, width, height });
  }
  regions.push(...state.receiving.map((drop) => cardBox(drop)));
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
  return el(
    "div",
    {
      className: `pile${stack ? " stack" : ""}${record.locked ? " locked" : ""}`,
      style: boxStyle(at),
      // The files' own names: the full paths are the holding area's private copies.
      title: paths.map(baseName).join("\n"),
      dataset: { id: String(record.id ?? "") },
    },
    el("span", { className: "glyph", dataset: { kind: kindOf(stack ? "" : name) } }, stack ? String(paths.length) : extension(name)),
    el("span", { className: "name" }, name),
  );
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
