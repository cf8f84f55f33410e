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
