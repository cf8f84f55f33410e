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
// whether the files were delivered or are still here.
//
// The page asks for the layout when it starts ("lab_geometry"). The layout also places the pet itself: the window grows around the pet and its piles, so the pet's
// canvas stands at the layout's origin (CSS custom properties on the root: --pet-x, --pet-y,
// --pet-width, --pet-height).
import { connected, invoke, listen } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { loadTexts, t, tCount } from "./i18n.js";

// A pile's card around its hanging point: (x − 8, y − 4), 80 × 86 points.
const CARD = { left: 8, top: 4, width: 80, height: 86 };
const NOTICE_MS = 4000;

const report = (error) => console.error("held files:", error);

const state = {
  document: { state: { items: [], lastRemoved: [] } },
  layout: null, // the last "lab-layout"
  receiving: [], // drops being copied: {x, y, count}
  hover: false,
};
let root = null;
let noticeTimer = null;

/** Starts the held files on the pet page: listens first, then reads the store. */
export async function startHeldFiles() {
  root = el("div", { id: "held", "aria-live": "polite" });
  document.body.append(root);
  listen("lab-layout", ({ payload }) => applyLayout(payload));
  listen("lab-hover", ({ payload }) => {
    state.hover = payload?.active === true;
    document.documentElement.classList.toggle("drop-ready", state.hover);
  });
  listen("lab-receiving", ({ payload }) => {
    state.receiving.push({ x: Number(payload?.x) || 0, y: Number(payload?.y) || 0, count: Number(payload?.count) || 1 });
    draw();
  });
  listen("lab-drop", ({ payload }) => dropped(payload));
  root.addEventListener("pointerdown", pressOnPile);
  document.addEventListener("pointermove", moveWhilePressed);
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
  clearTimeout(noticeTimer);
  const shown = el("p", { className: "held-notice", role: "status" }, count > 0 ? tCount(key, count) : t(key));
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

async function dragOut(record) {
  const paths = (Array.isArray(record.paths) ? record.paths : []).filter((path) => typeof path === "string");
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

function draw() {
  if (!root) return;
  const cards = items().map((record, index) => card(record, pileAt(record, index)));
  const waiting = state.receiving.map((drop) =>
    el(
      "div",
      { className: "pile receiving", style: boxStyle({ x: drop.x, y: drop.y }) },
      el("span", { className: "spinner", "aria-hidden": "true" }),
      el("span", { className: "name" }, tCount("files.receiving", drop.count)),
    ),
  );
  const notices = [...root.querySelectorAll(".held-notice")];
  replaceContent(root, ...cards, ...waiting, ...notices);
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
      title: paths.join("\n"),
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
