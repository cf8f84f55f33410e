// The clipboard history panel inside the speech bubble: the stored clips, newest first with the pinned
// ones on top, searched as the user types, and chosen with the keyboard or the mouse.
//
// The core opens it with "clip-open" {"id": session} after it enlarged the bubble to the panel's size,
// and ends it with "clip-closed" {"id"}; a page loaded while a session is open asks `clip_session`. The
// list is `clip_search` {query, offset, kind} (30 clips a page, more as the list is scrolled to its end),
// read again on "clip-updated". Choosing a clip (Enter, a double click, its Paste button) is `clip_paste`
// with the session: the core pastes it where the user came from and closes the panel, or hands a text to
// the bubble's own input ("clip-insert", which the bubble page takes and then closes the panel), or says
// why it only copied it, which the panel shows at its foot and stays. Copy puts the clip on the
// clipboard (`clip_copy`, the panel closes); a picture's recognised text is copied with `clip_copy_text`.
// Pin and Delete are `clip_edit`. Esc (or the close button) is `clip_close`.
//
// Keys: ↑ and ↓ move the choice (from the search field too), Enter pastes, Ctrl+C (with no text
// selected in the field) copies, Esc closes. Every text comes from the locale tables; the colours
// follow the desktop's light or dark appearance.
import { invoke } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { t, timeText } from "./i18n.js";

const PAGE = 30; // clips a search answers at most
const KINDS = ["all", "text", "image"];
// The actions' symbols; their names, in the user's language, are their titles.
const ICONS = { pin: "☆", pinned: "★", copyText: "T", copy: "❐", paste: "⏎", delete: "✕" };

const report = (error) => console.error("clipboard panel:", error);

// When a clip was copied: its time of day today, else its day and time.
function whenText(at) {
  const date = new Date(at);
  const today = new Date();
  if (date.toDateString() === today.toDateString()) return timeText(at);
  const day = date.toLocaleDateString(document.documentElement.lang || undefined, { month: "short", day: "numeric" });
  return `${day} ${timeText(at)}`;
}

/**
 * The name the history shows for the application a clip came from. The desktop names one application
 * in more than one way (its application id "org.xfce.mousepad", its window class "Mousepad"): the last
 * part of an id, with a capital first letter where it has none, is one name for both.
 */
export function applicationName(source) {
  const name = String(source ?? "").split(".").pop().trim();
  return name === name.toLowerCase() ? name.charAt(0).toUpperCase() + name.slice(1) : name;
}

/**
 * Builds the panel (hidden) in `parent`. `hooks.closed()` runs when the panel went away (the bubble page
 * shows its card again). Returns {open(id), close(), closed(id), updated(), session(), isOpen()}.
 */
export function clipboardPanel(parent, hooks = {}) {
  const state = {
    session: null, // the open session's number
    query: "",
    kind: "all",
    clips: [], // the entries shown, in order
    done: false, // the last page was shorter than PAGE
    chosen: 0, // index in `clips`
    busy: false, // a paste or copy is on its way
    error: "",
    notice: "",
    enabled: true, // recording is on
    loaded: false,
    reading: 0, // the newest search; older answers are dropped
  };
  // The parts share the state and the page's elements, and call each other through `panel`.
  const panel = { state, hooks };
  panel.view = panelView(parent, panel);
  panel.list = clipList(panel);
  panel.actions = clipActions(panel);
  const sessions = panelSessions(panel);
  panel.close = sessions.close;

  const { root, search, list } = panel.view;
  search.addEventListener("input", () => {
    state.query = search.value;
    panel.list.read();
  });
  root.addEventListener("keydown", (event) => keydown(panel, event));
  list.addEventListener("scroll", () => {
    if (!state.done && list.scrollTop + list.clientHeight >= list.scrollHeight - 40) panel.list.read(true);
  });

  return {
    open: sessions.open,
    close: sessions.close,
    closed: sessions.closed,
    updated: () => {
      if (!root.hidden) panel.list.read();
    },
    session: () => state.session,
    isOpen: () => !root.hidden,
  };
}

// ---- The panel's frame: the search field, the kinds, the list and its foot --------------------------------

function panelView(parent, panel) {
  const search = el("input", {
    type: "search",
    className: "clip-search",
    placeholder: t("bubble.clip.search"),
    "aria-label": t("bubble.clip.search"),
    autocomplete: "off",
    spellcheck: false,
  });
  const tabs = el("div", { className: "clip-kinds", role: "tablist" },
    ...KINDS.map((kind) =>
      el("button", { type: "button", role: "tab", dataset: { kind }, onclick: () => panel.list.setKind(kind) }, t(`bubble.clip.kind.${kind}`))));
  const closeButton = el("button", { type: "button", className: "clip-close", title: t("bubble.close"), "aria-label": t("bubble.close"), onclick: () => panel.close() }, "×");
  const list = el("ul", { className: "clip-list", role: "listbox", "aria-label": t("bubble.clip.title"), tabIndex: -1 });
  const empty = el("p", { className: "clip-empty" });
  const message = el("p", { className: "clip-message", role: "alert" });
  const hint = el("p", { className: "clip-hint" }, t("bubble.clip.hint"));
  const root = el("section", { id: "clip-panel", hidden: true, "aria-label": t("bubble.clip.title") },
    el("header", {}, el("h2", {}, t("bubble.clip.title")), tabs, closeButton),
    search, list, empty, el("footer", {}, message, hint));
  parent.append(root);
  return { root, search, tabs, list, empty, message, hint };
}

// ---- The keys ----------------------------------------------------------------------------------------

function keydown({ state, view, list, actions, close }, event) {
  if (event.isComposing || event.keyCode === 229) return;
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    list.choose(state.chosen + (event.key === "ArrowDown" ? 1 : -1));
  } else if (event.key === "Enter") {
    event.preventDefault();
    const clip = state.clips[state.chosen];
    if (clip) actions.paste(clip);
  } else if (event.key === "Escape") {
    event.preventDefault();
    event.stopPropagation();
    close();
  } else if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "c" && !selectedInField(view.search)) {
    const clip = state.clips[state.chosen];
    if (clip) {
      event.preventDefault();
      actions.copy(clip);
    }
  }
}

function selectedInField(search) {
  return document.activeElement === search && search.selectionStart !== search.selectionEnd;
}

// ---- The list ---------------------------------------------------------------------------------------

function clipList(panel) {
  const { state } = panel;
  const { root, search, tabs, list, empty, message, hint } = panel.view;

  async function read(more = false) {
    const mine = ++state.reading;
    const offset = more ? state.clips.length : 0;
    try {
      const kind = state.kind === "all" ? null : state.kind;
      const page = await invoke("clip_search", { query: state.query, offset, kind });
      if (mine !== state.reading) return;
      const clips = Array.isArray(page) ? page : [];
      state.clips = more ? state.clips.concat(clips) : clips;
      state.done = clips.length < PAGE;
      if (!more) state.chosen = 0;
      state.loaded = true;
      show();
    } catch (error) {
      if (mine !== state.reading) return;
      say(String(error));
    }
  }

  async function readPreferences() {
    try {
      const prefs = await invoke("clip_preferences");
      state.enabled = Boolean(prefs?.enabled);
    } catch (error) {
      report(error);
    }
    show();
  }

  function setKind(kind) {
    state.kind = kind;
    read();
    search.focus();
  }

  function choose(index) {
    if (!state.clips.length) return;
    state.chosen = Math.max(0, Math.min(index, state.clips.length - 1));
    for (const [i, item] of [...list.children].entries()) item.setAttribute("aria-selected", String(i === state.chosen));
    list.children[state.chosen]?.scrollIntoView({ block: "nearest" });
    if (state.chosen >= state.clips.length - 3 && !state.done) read(true);
  }

  function show() {
    for (const tab of tabs.children) tab.setAttribute("aria-selected", String(tab.dataset.kind === state.kind));
    replaceContent(list, ...state.clips.map((clip, index) => clipItem(panel, clip, index)));
    list.hidden = state.clips.length === 0;
    empty.hidden = !state.loaded || state.clips.length > 0;
    empty.textContent = state.query || state.kind !== "all" ? t("bubble.clip.noMatch") : state.enabled ? t("bubble.clip.empty") : t("bubble.clip.off");
    message.textContent = state.error || state.notice;
    message.classList.toggle("notice", !state.error);
    message.hidden = !message.textContent;
    hint.hidden = !message.hidden;
    root.dataset.busy = String(state.busy);
    choose(state.chosen);
  }

  function say(text) {
    state.error = text;
    show();
  }

  return { read, readPreferences, setKind, choose, show };
}

// One clip of the list: what it holds, where and when it was copied, and its actions.
function clipItem({ state, list, actions }, clip, index) {
  const image = clip.kind === "image";
  const source = applicationName(clip.source);
  const when = Number.isFinite(clip.at) ? whenText(clip.at) : "";
  const details = [source, when];
  if (image && clip.width && clip.height) details.unshift(t("bubble.clip.size", { width: clip.width, height: clip.height }));
  const body = image
    ? el("div", { className: "clip-body" },
        clip.thumb ? el("img", { className: "clip-thumb", src: clip.thumb, alt: t("bubble.clip.picture") }) : el("span", { className: "clip-thumb none" }, "▧"),
        el("div", { className: "clip-words" },
          el("p", { className: "clip-text" }, clip.ocrPreview ? String(clip.ocrPreview) : t("bubble.clip.picture")),
          el("p", { className: "clip-meta" }, details.filter(Boolean).join(" · "))))
    : el("div", { className: "clip-body" },
        el("div", { className: "clip-words" },
          el("p", { className: clip.link ? "clip-text link" : "clip-text" }, String(clip.preview ?? "")),
          el("p", { className: "clip-meta" }, details.filter(Boolean).join(" · "))));
  const action = (name, label, run, icon = ICONS[name]) =>
    el("button", { type: "button", className: `clip-action ${name}`, title: label, "aria-label": label, tabIndex: -1,
      onclick: (event) => {
        event.stopPropagation();
        run();
      } }, icon);
  const buttons = el("div", { className: "clip-actions" },
    action("pin", t(clip.pinned ? "bubble.clip.unpin" : "bubble.clip.pin"), () => actions.edit("pin", clip), clip.pinned ? ICONS.pinned : ICONS.pin),
    image && clip.ocrPreview ? action("copyText", t("bubble.clip.copyText"), () => actions.copyText(clip)) : null,
    action("copy", t("bubble.clip.copy"), () => actions.copy(clip)),
    action("paste", t("bubble.clip.paste"), () => actions.paste(clip)),
    action("delete", t("bubble.clip.delete"), () => actions.edit("delete", clip)));
  return el("li", {
    className: `clip ${clip.kind}${clip.pinned ? " pinned" : ""}`,
    role: "option",
    dataset: { id: String(clip.id) },
    "aria-selected": String(index === state.chosen),
    onclick: () => list.choose(index),
    ondblclick: () => actions.paste(clip),
  }, body, buttons);
}

// ---- What the user does with a clip --------------------------------------------------------------------

function clipActions({ state, list }) {
  async function act(run) {
    if (state.busy || state.session === null) return;
    state.busy = true;
    state.error = "";
    state.notice = "";
    list.show();
    try {
      await run();
    } catch (error) {
      state.error = String(error);
    } finally {
      state.busy = false;
      list.show();
    }
  }

  const paste = (clip) => act(() => invoke("clip_paste", { session: state.session, id: clip.id }));
  const copy = (clip) => act(() => invoke("clip_copy", { session: state.session, id: clip.id }));

  function copyText(clip) {
    return act(async () => {
      const detail = await invoke("clip_detail", { id: clip.id });
      await invoke("clip_copy_text", { text: String(detail?.ocr ?? clip.ocrPreview ?? "") });
      state.notice = t("bubble.clip.textCopied");
    });
  }

  function edit(action, clip) {
    return act(() => invoke("clip_edit", { action, id: clip.id }));
  }

  return { paste, copy, copyText, edit };
}

// ---- Opening and closing ---------------------------------------------------------------------------------

function panelSessions({ state, hooks, view, list }) {
  const { root, search } = view;

  function open(id) {
    const again = state.session === id && !root.hidden;
    state.session = id;
    root.hidden = false;
    if (!again) {
      state.error = "";
      state.notice = "";
      state.query = "";
      search.value = "";
      state.kind = "all";
      list.readPreferences();
      list.read();
    }
    search.focus();
  }

  function closed(id) {
    if (id !== undefined && id !== state.session) return;
    state.session = null;
    state.busy = false;
    root.hidden = true;
    hooks.closed?.();
  }

  function close() {
    if (state.session === null) return;
    invoke("clip_close", { session: state.session }).catch(report);
  }

  return { open, close, closed };
}
