// A pet's saved actions in the Quimbly window's pet library: every action the pet has learned or been
// shown, and its own rows and sleep ("Original"), as the core keeps them in the pet's archive
// (`saved_actions`, newest first). Each shows its strip playing at half size, its label and name, and
// whether the pet plays it now ("In use"). One that is not in use can be put back into use
// (`use_saved_action`) or deleted after a confirmation (`delete_saved_action`; its picture goes to the
// trash). A refusal shows under the saved action it is about.
//
// The part is closed until the user opens it; it reads the list when opened and again whenever the
// library changes while it is open. It is kept per pet across redraws of the pet list, so that it stays
// open and keeps the strips it has read (an id names its strip's content for good); its previews stop
// whenever it is closed, drawn anew or no longer on the page. With reduced motion asked for, each
// preview shows its first frame.
import { ask } from "./asking.js";
import { invoke, listen } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { t } from "./i18n.js";
import { play } from "./strip_preview.js";

const parts = new Map(); // pet id -> the pet's part

// The pet's own rows and sleep, named in the user's language: their stored labels are the built-in
// contract's, in one language only.
const ORIGINAL_LABELS = {
  idle: "main.savedActions.base.idle",
  "running-right": "main.savedActions.base.running-right",
  "running-left": "main.savedActions.base.running-left",
  waving: "main.savedActions.base.waving",
  jumping: "main.savedActions.base.jumping",
  failed: "main.savedActions.base.failed",
  waiting: "main.savedActions.base.waiting",
  running: "main.savedActions.base.running",
  review: "main.savedActions.base.review",
  sleep: "main.savedActions.base.sleep",
};

// What a saved action is called on the page: a learned one by the label it was taught with.
function labelOf(saved) {
  const original = saved.original ? ORIGINAL_LABELS[saved.name] : undefined;
  return original ? t(original) : (saved.action?.label ?? saved.name);
}

/**
 * The saved actions of `pet`, for its entry in the pet list; the same element for the same pet every
 * time, drawn anew. `notify(text)` says on the page what went well; `clearMessages()` takes the page's
 * messages away as an action begins.
 */
export function savedActionsSection(pet, { notify, clearMessages }) {
  let part = parts.get(pet.id);
  if (!part) {
    part = mount(pet.id, { notify, clearMessages });
    parts.set(pet.id, part);
  }
  part.drawn(pet);
  return part.root;
}

function mount(petId, { notify, clearMessages }) {
  const state = {
    pet: null,
    items: null, // the list as last read
    errors: new Map(), // where ("load", a saved action's id) -> the core's refusal
    busy: null, // the id of the saved action an action is on its way for
    asked: 0, // the number of the last reading asked for
    read: 0, // the number of the reading shown
    drawing: 0, // the number of the last drawing: a preview started for an older one is dropped
    stale: false, // the library changed while the part was off the page
  };
  const strips = new Map(); // saved action id -> Promise of its data URL

  const title = el("summary", {}, t("main.savedActions.title"));
  const body = el("div", { className: "saved-body" });
  const root = el("details", { className: "saved-actions", dataset: { petId, state: "closed" } }, title, body);

  root.addEventListener("toggle", () => {
    if (root.open) {
      draw();
      refresh();
    } else {
      stopPreviews();
      replaceContent(body);
      root.dataset.state = "closed";
    }
  });
  const stopListening = listen("library-changed", ({ payload }) => {
    // The pet is gone: so is its part.
    if (Array.isArray(payload?.pets) && !payload.pets.some((pet) => pet.id === petId)) {
      stopPreviews();
      stopListening();
      parts.delete(petId);
      return;
    }
    if (!root.open) return;
    if (root.isConnected) refresh();
    else state.stale = true; // read when the pet list shows again
  });

  // Reads the list. A reading answered after a later one is dropped: what the later one read stands.
  async function refresh() {
    state.stale = false;
    const number = ++state.asked;
    let items = null;
    let error = null;
    try {
      items = await invoke("saved_actions", { petId });
    } catch (failure) {
      error = String(failure);
    }
    if (number < state.read) return;
    state.read = number;
    if (error === null) {
      state.items = items;
      state.errors.delete("load");
      const listed = new Set(items.map((saved) => saved.id));
      for (const id of [...strips.keys()]) if (!listed.has(id)) strips.delete(id);
    } else {
      state.errors.set("load", error);
    }
    draw();
  }

  // Runs `command` for `saved`; a refusal shows under it. Either way the list is read again.
  async function act(saved, command, notice) {
    if (state.busy !== null) return;
    clearMessages();
    state.errors = new Map();
    state.busy = saved.id;
    draw();
    let done = false;
    try {
      await invoke(command, { petId, id: saved.id });
      done = true;
    } catch (error) {
      state.errors.set(saved.id, String(error));
    }
    state.busy = null;
    await refresh();
    if (done) notify(t(notice, { label: labelOf(saved), name: saved.name }));
  }

  async function remove(saved) {
    const text = t("main.savedActions.deleteConfirm", { label: labelOf(saved), name: saved.name });
    if (!(await ask({ title: t("main.savedActions.title"), text, confirm: t("main.savedActions.delete"), danger: true }))) return;
    act(saved, "delete_saved_action", "main.savedActions.deleted");
  }

  const errorAt = (where) => el("p", { className: "field-error", role: "alert", dataset: { for: where } }, state.errors.get(where) ?? "");

  const { preview, stopPreviews } = savedPreviews({ petId, state, strips, body });

  function draw() {
    stopPreviews();
    state.drawing += 1;
    if (!root.open) return;
    const items = state.items;
    let list;
    if (items === null) {
      list = state.errors.has("load") ? null : el("p", { className: "loading" }, t("main.savedActions.loading"));
    } else if (items.length === 0) {
      list = el("p", { className: "empty" }, t("main.savedActions.empty"));
    } else {
      const drawn = items.map((saved) => ({ saved, ...itemOf(saved, { state, act, remove, errorAt }) }));
      list = el("ul", { className: "saved-list" }, ...drawn.map(({ item }) => item));
      queueMicrotask(() => {
        for (const { saved, look } of drawn) preview(look, saved, state.drawing);
      });
    }
    replaceContent(body, el("p", { className: "hint" }, t("main.savedActions.hint", { pet: state.pet?.displayName ?? "" })), errorAt("load"), list);
    root.dataset.state = state.busy !== null ? "busy" : items === null ? (state.errors.has("load") ? "failed" : "loading") : "ready";
  }

  return {
    root,
    // The pet list is drawn anew: this part too, with the pet as the snapshot has it now.
    drawn(pet) {
      state.pet = pet;
      draw();
      if (state.stale && root.open) {
        state.stale = false;
        refresh();
      }
    },
  };
}

// ---- Previews --------------------------------------------------------------------------------------

function savedPreviews({ petId, state, strips, body }) {
  let stops = []; // the running previews' stop functions

  function stopPreviews() {
    for (const stop of stops) stop();
    stops = [];
  }

  function strip(saved) {
    let url = strips.get(saved.id);
    if (!url) {
      url = invoke("read_saved_action", { petId, id: saved.id });
      strips.set(saved.id, url);
      // A strip that could not be read is asked for again at the next drawing.
      url.catch(() => strips.delete(saved.id));
    }
    return url;
  }

  // Starts the preview once the strip is there, unless the list was drawn anew meanwhile.
  async function preview(element, saved, drawing) {
    try {
      const url = await strip(saved);
      if (drawing !== state.drawing || !element.isConnected) return;
      stops.push(play(element, saved.action, url));
    } catch (error) {
      if (drawing !== state.drawing) return;
      const line = body.querySelector(`.field-error[data-for="${CSS.escape(saved.id)}"]`);
      if (line) line.textContent = String(error);
    }
  }

  return { preview, stopPreviews };
}

// ---- A saved action in the list --------------------------------------------------------------------

function itemOf(saved, { state, act, remove, errorAt }) {
  const label = labelOf(saved);
  const disabled = state.busy !== null;
  const look = el("div", {
    className: "preview",
    role: "img",
    "aria-label": t("main.savedActions.preview", { label }),
    dataset: { frame: "0", frames: String(saved.action?.durations?.length ?? 0) },
  });
  const item = el(
    "li",
    { className: saved.current ? "saved current" : "saved", dataset: { id: saved.id, name: saved.name } },
    look,
    el(
      "div",
      { className: "saved-about" },
      el(
        "div",
        { className: "head" },
        el("span", { className: "action-label" }, label),
        saved.current ? el("span", { className: "badge in-use" }, t("main.savedActions.inUse")) : null,
        saved.original ? el("span", { className: "badge original" }, t("main.savedActions.original")) : null,
      ),
      el("p", { className: "action-name" }, saved.name),
      saved.summary ? el("p", { className: "summary", title: saved.summary }, saved.summary) : null,
      saved.current
        ? null
        : el(
            "div",
            { className: "actions" },
            el(
              "button",
              { type: "button", className: "use", disabled, onclick: () => act(saved, "use_saved_action", "main.savedActions.used") },
              t("main.savedActions.use"),
            ),
            el("button", { type: "button", className: "delete", disabled, onclick: () => remove(saved) }, t("main.savedActions.delete")),
          ),
    ),
    errorAt(saved.id),
  );
  return { item, look };
}
