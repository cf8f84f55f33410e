// The Quimbly window's memory section: the one memory the companion shares across all its pets.
//
// Three parts, each from the core's view of the notebooks (`memory_view`, and the view every
// `memory_edit` answers with): "Written by me", the profile the user writes in their own words, with the
// record of entries once moved into it from the notebook (undone and redone here); "About you", what the
// companion noted about the user, which the user edits and removes but does not add to (what the user
// says of themselves goes in the profile); and the companion's own notes, which the user may also add
// to. Each part shows how much of its limit it uses, counted in characters (Unicode scalar values) as the
// core counts them, and follows what the user is typing.
//
// Every change is one `memory_edit` with the pet the view was read for; a refusal shows where the
// action was taken (under the profile, under the entry, under the box that adds), in the core's words.
// What the user is typing survives the view being read again ("memory-changed", a pet switched).
import { invoke } from "./bridge.js";
import { el, redrawKeepingFocus, replaceContent } from "./dom.js";
import { t } from "./i18n.js";

const BOOKS = ["user", "notes"];
const SEPARATOR = 3; // the characters between two entries in a book's measure

/** The number of characters (Unicode scalar values) of `text`. */
export function characters(text) {
  let count = 0;
  for (const _ of text) count += 1;
  return count;
}

/** A book's measure: its entries' characters and 3 for each gap between two entries. */
export function measure(entries) {
  if (entries.length === 0) return 0;
  return entries.reduce((sum, entry) => sum + characters(entry), 0) + SEPARATOR * (entries.length - 1);
}

// White space as Unicode defines it, at either end, as the core trims an entry.
const EDGES = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;
const trimmed = (text) => text.replace(EDGES, "");
const entryPlace = (book, entry) => `${book}:${entry}`;

// "{used} / {limit}", marked when over the limit.
function counter(id, used, limit) {
  const node = el("span", { className: "counter", id });
  setCounter(node, used, limit);
  return node;
}

function setCounter(node, used, limit) {
  node.textContent = t("main.memory.used", { used, limit });
  node.classList.toggle("over", used > limit);
  node.dataset.used = String(used);
}


export const memorySection = {
  id: "memory",
  styles: "/assets/memory_section.css",
  mount: mountMemorySection,
  events: {
    // The memory is every pet's, but its changes name the active one: its view is read again.
    "library-changed": (part) => part.refresh(),
    "memory-changed": (part) => part.refresh(),
  },
};

/**
 * Builds the section in `container`. `notify(text)` says on the page what went well; `clearMessages()`
 * takes the page's messages away as an action begins. Returns {refresh()}, which reads the view again
 * (the section shown anew, the active pet changed).
 */
function mountMemorySection(container, { notify, clearMessages }) {
  const state = {
    view: null, // the last view: "profile", "user", "notes", "petId" and maybe "migration"
    profileDraft: null, // the profile as typed, null while it is the stored one
    noteDraft: "",
    editing: null, // {book, entry, draft}: the entry being changed
    errors: new Map(), // where -> the core's refusal
    busy: false,
    asked: 0, // the number of the last view asked for
    shown: 0, // the number of the view shown
  };

  const errorAt = (where) => el("p", { className: "field-error", role: "alert", dataset: { for: where } }, state.errors.get(where) ?? "");

  // ---- Reading the view ----------------------------------------------------------------------------

  async function refresh() {
    const number = ++state.asked;
    try {
      const view = await invoke("memory_view");
      state.errors.delete("load");
      show(number, view, true);
    } catch (error) {
      state.errors.set("load", String(error));
      render();
    }
  }

  // A view is shown unless one asked for later is already there. A view that `memory_edit` answers
  // (not `whole`) lacks the pet and the upgrade's record, which stay as they were. A dropped view still
  // draws the section again: the change it answers has ended (the view that came first is read when the
  // core says the memory changed, often before the change's own answer).
  function show(number, view, whole = false) {
    if (number < state.shown) return render();
    state.shown = number;
    const kept = state.view ?? {};
    state.view = whole ? view : { ...view, petId: kept.petId, ...("migration" in kept ? { migration: kept.migration } : {}) };
    if (state.profileDraft === state.view.profile.text) state.profileDraft = null;
    const editing = state.editing;
    if (editing && !state.view[editing.book].entries.includes(editing.entry)) state.editing = null;
    render();
  }

  const section = { container, state, notify, clearMessages, errorAt, render, show };
  const changes = memoryChanges(section);
  const profile = memoryProfile(section, changes);
  const books = memoryBooks(section, changes);

  // What the upgrade from the older per-pet notebooks recorded, shown as it was written.
  function upgradePart() {
    if (!state.view || !("migration" in state.view)) return null;
    const record = state.view.migration;
    return el(
      "details",
      { className: "memory-part", id: "memory-upgrade" },
      el("summary", {}, t("main.memory.upgradeTitle")),
      record === null ? el("p", { className: "hint" }, t("main.memory.upgradeUnreadable")) : el("pre", {}, JSON.stringify(record, null, 2)),
    );
  }

  function render() {
    redrawKeepingFocus(container, () => {
      const parts = state.view ? [profile.profilePart(), ...BOOKS.map(books.bookPart), upgradePart()] : [];
      replaceContent(
        container,
        el("p", { className: "hint", id: "memory-shared" }, t("main.memory.shared")),
        errorAt("load"),
        state.view || state.errors.has("load") ? null : el("p", { className: "loading" }, t("main.memory.loading")),
        ...parts,
      );
      container.dataset.state = state.view ? (state.busy ? "busy" : "ready") : state.errors.has("load") ? "failed" : "loading";
    });
  }

  render();
  refresh();
  return { refresh };
}

// ---- Changing the memory ---------------------------------------------------------------------------

function memoryChanges({ state, notify, clearMessages, render, show }) {
  // Sends one change; on success shows the answered view and says `done`, on refusal shows the core's
  // words at `where`.
  async function change(where, args, done, after = () => {}) {
    if (state.busy || !state.view) return;
    clearMessages();
    state.errors.clear();
    state.busy = true;
    render();
    const number = ++state.asked;
    try {
      const view = await invoke("memory_edit", { petId: state.view.petId, ...args });
      after();
      state.busy = false;
      show(number, view);
      notify(done);
    } catch (error) {
      state.busy = false;
      state.errors.set(where, String(error));
      render();
    }
  }

  const edit = (where, operation, done, after) => change(where, { operations: [{ exact: true, ...operation }] }, done, after);

  function saveProfile() {
    const text = state.profileDraft ?? state.view.profile.text;
    change("profile", { profile: text }, t("main.memory.profileSaved"), () => (state.profileDraft = null));
  }

  function moveProfile(action) {
    const done = action === "undo" ? t("main.memory.moveUndone") : t("main.memory.movedAgain");
    change("migration", { profileAction: action }, done);
  }

  function addNote() {
    edit("add", { book: "notes", action: "add", old_text: null, content: state.noteDraft }, t("main.memory.added"), () => (state.noteDraft = ""));
  }

  function saveEntry() {
    const { book, entry, draft } = state.editing;
    edit(entryPlace(book, entry), { book, action: "patch", old_text: entry, content: draft }, t("main.memory.changed"), () => (state.editing = null));
  }

  function removeEntry(book, entry) {
    edit(entryPlace(book, entry), { book, action: "remove", old_text: entry, content: null }, t("main.memory.removed"));
  }

  return { saveProfile, moveProfile, addNote, saveEntry, removeEntry };
}

// ---- The profile, with the entries once moved into it ----------------------------------------------

function memoryProfile({ state, errorAt }, { saveProfile, moveProfile }) {
  const disabled = () => state.busy;

  function profilePart() {
    const profile = state.view.profile;
    const text = state.profileDraft ?? profile.text;
    const used = counter("memory-profile-used", characters(text), profile.limit);
    const box = el("textarea", { id: "memory-profile-text", rows: 6, value: text, "aria-label": t("main.memory.profileTitle") });
    box.dataset.focusKey = "profile";
    box.addEventListener("input", () => {
      state.profileDraft = box.value;
      setCounter(used, characters(box.value), profile.limit);
    });
    return el(
      "section",
      { className: "memory-part", id: "memory-profile" },
      el("h3", {}, t("main.memory.profileTitle")),
      el("p", { className: "hint" }, t("main.memory.profileHint")),
      box,
      el(
        "div",
        { className: "bar" },
        used,
        el("button", { type: "button", id: "memory-profile-save", disabled: disabled(), onclick: saveProfile }, t("main.memory.save")),
      ),
      errorAt("profile"),
      migrationPart(profile.migration),
    );
  }

  // The entries once moved from the notebook into the profile, with the way back (or forth again).
  function migrationPart(migration) {
    if (!migration) return null;
    const list = el("ul", { className: "moved" }, ...migration.entries.map((entry) => el("li", {}, entry)));
    const undone = migration.undone === true;
    const buttons = undone
      ? [el("button", { type: "button", id: "memory-move-again", disabled: disabled(), onclick: () => moveProfile("migrate") }, t("main.memory.moveAgain"))]
      : [el("button", { type: "button", id: "memory-move-undo", disabled: disabled() || !migration.canUndo, onclick: () => moveProfile("undo") }, t("main.memory.undoMove"))];
    return el(
      "div",
      { className: "migration", dataset: { undone: String(undone), canUndo: String(migration.canUndo === true) } },
      el("p", {}, t(undone ? "main.memory.moveWasUndone" : "main.memory.moved")),
      list,
      !undone && !migration.canUndo ? el("p", { className: "hint" }, t("main.memory.moveEdited")) : null,
      el("div", { className: "actions" }, ...buttons),
      errorAt("migration"),
    );
  }

  return { profilePart };
}

// ---- The two notebooks -----------------------------------------------------------------------------

function memoryBooks({ container, state, clearMessages, errorAt, render }, { addNote, saveEntry, removeEntry }) {
  const disabled = () => state.busy;

  // The measure `book` would have with what is being typed in it.
  function bookMeasure(book) {
    const entries = [...state.view[book].entries];
    const editing = state.editing;
    if (editing?.book === book) {
      const at = entries.indexOf(editing.entry);
      if (at >= 0) entries[at] = trimmed(editing.draft);
    }
    if (book === "notes" && trimmed(state.noteDraft) !== "") entries.push(trimmed(state.noteDraft));
    return measure(entries);
  }

  function updateCounter(book) {
    const node = container.querySelector(`#memory-${book}-used`);
    if (node) setCounter(node, bookMeasure(book), state.view[book].limit);
  }

  function entryItem(book, entry) {
    const place = entryPlace(book, entry);
    const editing = state.editing?.book === book && state.editing.entry === entry;
    let body;
    if (editing) {
      const box = el("textarea", { className: "entry-edit", rows: 3, value: state.editing.draft, "aria-label": t("main.memory.editLabel") });
      box.dataset.focusKey = `edit:${place}`;
      box.addEventListener("input", () => {
        state.editing.draft = box.value;
        updateCounter(book);
      });
      body = [
        box,
        el(
          "div",
          { className: "actions" },
          el("button", { type: "button", className: "save", disabled: disabled(), onclick: saveEntry }, t("main.memory.save")),
          el("button", { type: "button", className: "cancel", disabled: disabled(), onclick: () => startEdit(null) }, t("main.memory.cancel")),
        ),
      ];
    } else {
      body = [
        el("p", { className: "text" }, entry),
        el(
          "div",
          { className: "actions" },
          el("button", { type: "button", className: "edit", disabled: disabled(), onclick: () => startEdit({ book, entry, draft: entry }) }, t("main.memory.edit")),
          el("button", { type: "button", className: "remove", disabled: disabled(), onclick: () => removeEntry(book, entry) }, t("main.memory.remove")),
        ),
      ];
    }
    return el("li", { className: "entry" }, ...body, errorAt(place));
  }

  function startEdit(editing) {
    clearMessages();
    state.errors.clear();
    state.editing = editing;
    render();
    container.querySelector(".entry-edit")?.focus();
  }

  function addPart() {
    const box = el("textarea", { id: "memory-note-new", rows: 2, value: state.noteDraft, placeholder: t("main.memory.addPlaceholder"), "aria-label": t("main.memory.addPlaceholder") });
    box.dataset.focusKey = "add";
    const add = el("button", { type: "button", id: "memory-note-add", disabled: disabled(), onclick: addNote }, t("main.memory.add"));
    box.addEventListener("input", () => {
      state.noteDraft = box.value;
      updateCounter("notes");
    });
    return el("div", { className: "add" }, box, el("div", { className: "actions" }, add), errorAt("add"));
  }

  function bookPart(book) {
    const entries = state.view[book].entries;
    return el(
      "section",
      { className: "memory-part", id: `memory-${book}`, dataset: { book } },
      el("h3", {}, t(`main.memory.${book}Title`), " ", counter(`memory-${book}-used`, bookMeasure(book), state.view[book].limit)),
      el("p", { className: "hint" }, t(`main.memory.${book}Hint`)),
      entries.length
        ? el("ol", { className: "entries" }, ...entries.map((entry) => entryItem(book, entry)))
        : el("p", { className: "empty" }, t("main.memory.empty")),
      book === "notes" ? addPart() : null,
    );
  }

  return { bookPart };
}
