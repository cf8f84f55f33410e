// The one way a page talks to the core: invoke(command, args), listen(event, handler), emit(event, payload).
//
// Pages never see the transport. Two exist, and the same pages run over either:
//  - In the desktop shell's own web views, the script message handler "quimbly" carries each message
//    and its reply (or, for an answer that comes later, a call of window.__quimblyAnswer(id, answer)); the
//    shell knows the calling window from the web view, so the page names none. Events arrive as calls of
//    window.__quimblyEvent(event, payload). This module installs both.
//  - Served over loopback to a browser, the page learns its window label and the session secret from
//    its URL's fragment (#window=pet&secret=...), which the browser never sends to the server; commands
//    go as POSTs and events arrive on one server-sent-events stream per page.

const native = window.webkit?.messageHandlers?.quimbly ?? null;
const fragment = new URLSearchParams(window.location.hash.slice(1));
const secret = fragment.get("secret") ?? "";

/**
 * The label of this page's window ("quimbly", "pet", "bubble", ...), from the URL's fragment. The desktop
 * shell writes it there too, for the page's own use; it never takes the page's word for it.
 */
export const windowLabel = fragment.get("window") ?? "";

const handlers = new Map(); // event name -> Set of handlers

function dispatch(event, payload) {
  for (const h of handlers.get(event) ?? []) h({ event, payload });
}

// Calls whose answers are still to come, by id. The shell replies to a message at once: with the answer
// when it has it, else with null, and the answer follows as a call of window.__quimblyAnswer(id, answer).
// The ids name this page's load too, so that an answer meant for the page before a reload is no answer.
const awaited = new Map(); // id -> resolve
const load = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
let calls = 0;

async function nativeCall(message) {
  const id = `${load}-${++calls}`;
  const later = new Promise((resolve) => awaited.set(id, resolve));
  let reply;
  try {
    reply = await native.postMessage({ ...message, id });
  } catch (error) {
    awaited.delete(id);
    throw error;
  }
  if (reply === null || reply === undefined) reply = await later;
  awaited.delete(id);
  if (reply && "ok" in reply) return reply.ok;
  throw reply ? reply.error : "no answer";
}

function answered(id, reply) {
  const resolve = awaited.get(id);
  if (resolve) resolve(reply);
}

function headers(more) {
  return {
    "Content-Type": "application/json",
    "X-Quimbly-Secret": secret,
    "X-Quimbly-Window": windowLabel,
    ...more,
  };
}

async function post(path, body, more = {}) {
  const response = await fetch(path, { method: "POST", headers: headers(more), body: JSON.stringify(body) });
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response;
}

/**
 * Calls a command. Resolves with its value; rejects with its error (a text, as the core words it).
 */
export async function invoke(command, args = {}) {
  if (native) return nativeCall({ kind: "invoke", command, args });
  // The command named in a header lets the server take the body that command allows (a document, a
  // picture) before it reads any of it.
  const reply = await (await post("/ipc/invoke", { command, args }, { "X-Quimbly-Command": command })).json();
  if ("ok" in reply) return reply.ok;
  throw reply.error;
}

/** Sends an event to the core's listeners. */
export async function emit(event, payload = null) {
  if (native) {
    await nativeCall({ kind: "emit", event, payload });
    return;
  }
  await post("/ipc/emit", { event, payload });
}

/**
 * Says that the page's input handlers are in place. A window shown over a picture before its page could
 * hear anything (the snip overlay) holds what the user does on it until its page says so, then hands it
 * on in order; a browser holds nothing.
 */
export async function listening() {
  if (native) await nativeCall({ kind: "listening" });
}

/**
 * Says that the page's own shade lies over the picture beneath it (the snip overlay's): the window, which
 * dims that picture from its first frame on, long before the page could draw, stops at the page's next
 * frame. A browser draws no picture beneath a page.
 */
export async function shaded() {
  if (native) await nativeCall({ kind: "shaded" });
}

let source = null;

function stream() {
  if (source === null) {
    const query = new URLSearchParams({ window: windowLabel, secret });
    source = new EventSource(`/ipc/events?${query}`);
  }
  return source;
}

if (native) {
  window.__quimblyEvent = dispatch;
  window.__quimblyAnswer = answered;
}

/**
 * Calls handler({event, payload}) for every event the core sends to this window or to all.
 * Returns a function that stops listening.
 */
export function listen(event, handler) {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
    if (!native) {
      stream().addEventListener(event, (message) => dispatch(event, JSON.parse(message.data)));
    }
  }
  set.add(handler);
  return () => set.delete(handler);
}

/** Resolves once events reach the page (events sent before that are not seen). */
export function connected() {
  if (native) return Promise.resolve();
  const s = stream();
  if (s.readyState === EventSource.OPEN) return Promise.resolve();
  return new Promise((resolve) => s.addEventListener("open", () => resolve(), { once: true }));
}

/**
 * Reads a JSON file the program packs for its pages, by its path in the page set ("locales/en.json",
 * "companion/services.json"): the same files over either transport.
 */
export async function readPacked(path) {
  const response = await fetch(`/${path}`);
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.json();
}

/**
 * The address of a page file: the user's data that a page loads as it is (an image's source), by its
 * name ("pet-sheet"), with `query` added (a version, so that a changed file is not taken from a cache).
 * Over loopback the address carries the session's secret, since an image sends no headers.
 */
export function fileUrl(name, query = {}) {
  const params = new URLSearchParams(query);
  if (!native) params.set("secret", secret);
  return `/files/${name}?${params}`;
}

/**
 * Asks the desktop's file dialog (a service of the window shell, not a command of the program).
 * options: {kind: "open_file" | "open_files" | "open_folder" | "save_file", title, filters: [{name,
 * extensions}], startAt}. Resolves with the chosen path ("open_files": an array of the chosen paths), or
 * null when the user cancelled.
 */
export async function fileDialog(options) {
  return invoke("shell:file_dialog", options);
}
