// The Quimbly window's document library: the files the companion looks up in any chat with any pet.
//
// The user imports several files at once through the desktop's file dialog; each is read from disk by
// the core (`library_source`), its text taken here (document_text.js) and both sent to `import_document`.
// Every file of an import shows its progress: reading, importing, done or the reason it failed. A file
// whose name the library already has asks whether to replace that document or keep both. The list
// (`list_documents`, newest first) shows each document's name, how many sections of text it holds and
// its note, which the user edits in place (`document_note`); a document is replaced by a new version of
// its file (its note kept) or removed after a confirmation.
import { ask } from "./asking.js";
import { fileDialog, invoke } from "./bridge.js";
import { base64Bytes, documentText, libraryKind, UnreadableDocument } from "./document_text.js";
import { el, redrawKeepingFocus, replaceContent } from "./dom.js";
import { t } from "./i18n.js";

const EXTENSIONS = ["txt", "md", "pdf", "docx", "html"];

/** The last part of a path, the file's name. */
const fileName = (path) => path.slice(path.lastIndexOf("/") + 1);

export const librarySection = {
  id: "library",
  styles: "/assets/library_section.css",
  mount: mountLibrarySection,
  // The library shows no pets: a change of them leaves an import going on and the notes typed as they are.
  events: { "library-changed": () => {} },
};

/**
 * Builds the section in `container`. `notify(text)` says on the page what went well; `clearMessages()`
 * takes the page's messages away as an action begins. Returns {refresh()}, which reads the list again.
 */
function mountLibrarySection(container, { notify, clearMessages }) {
  const state = {
    documents: null, // the list as last read
    imports: [], // the files of the last import: {name, state, error, choose}
    importing: false,
    notes: new Map(), // document id -> the note as typed, while it differs from the stored one
    errors: new Map(), // where ("load", a document id) -> the core's refusal
  };

  // ---- Reading the list ----------------------------------------------------------------------------

  async function refresh() {
    try {
      state.documents = await invoke("list_documents");
      state.errors.delete("load");
      for (const document of state.documents) {
        if (state.notes.get(document.id) === document.note) state.notes.delete(document.id);
      }
    } catch (error) {
      state.errors.set("load", String(error));
    }
    render();
  }

  const errorAt = (where) => el("p", { className: "field-error", role: "alert", dataset: { for: String(where) } }, state.errors.get(where) ?? "");

  const section = { container, state, notify, clearMessages, errorAt, render, refresh };
  const imports = libraryImports(section);
  const drawing = libraryDrawing(section, imports, libraryNotes(section));

  function render() {
    redrawKeepingFocus(container, () => {
      replaceContent(
        container,
        el("p", { className: "hint" }, t("main.library.hint")),
        el(
          "div",
          { className: "bar" },
          el("button", { type: "button", id: "library-import", disabled: state.importing, onclick: imports.importFiles }, t("main.library.import")),
          el("span", { className: "hint" }, t("main.library.types")),
        ),
        state.imports.length ? el("ul", { id: "library-progress" }, ...state.imports.map(drawing.progressItem)) : null,
        errorAt("load"),
        drawing.listPart(),
      );
      container.dataset.state = state.importing ? "importing" : state.documents ? "ready" : "loading";
    });
  }

  render();
  refresh();
  return { refresh };
}

// ---- Importing -------------------------------------------------------------------------------------

function libraryImports({ state, notify, clearMessages, render, refresh }) {
  async function importFiles() {
    const paths = await chooseFiles("open_files", t("main.library.importTitle"));
    if (paths) await importEach(paths.map((path) => ({ path })));
  }

  async function replaceDocument(document) {
    const path = await chooseFiles("open_file", t("main.library.replaceTitle", { name: document.name }));
    if (path) await importEach([{ path, replaceId: document.id }]);
  }

  // The chosen path or paths, or null. No second import starts while a dialog is open.
  async function chooseFiles(kind, title) {
    if (state.importing) return null;
    clearMessages();
    state.importing = true;
    render();
    let chosen = null;
    try {
      chosen = await fileDialog({ kind, title, filters: [{ name: t("main.library.fileTypes"), extensions: EXTENSIONS }] });
    } catch (error) {
      state.errors.set("load", String(error));
    }
    state.importing = false;
    render();
    return chosen;
  }

  // Imports the files one after the other, so that a name imported just before is known to the next.
  async function importEach(files) {
    state.importing = true;
    state.imports = files.map(({ path }) => ({ name: fileName(path), state: "waiting", error: "", choose: null }));
    render();
    let imported = 0;
    for (const [at, file] of files.entries()) {
      const item = state.imports[at];
      try {
        await importOne(file, item);
        item.state = "done";
        imported += 1;
      } catch (error) {
        item.state = "failed";
        item.error = error instanceof UnreadableDocument ? t("host.fileBad") : String(error);
      }
      await refresh();
    }
    state.importing = false;
    render();
    if (imported) notify(t("main.library.imported", { count: imported }));
  }

  async function importOne({ path, replaceId }, item) {
    const step = (name) => {
      item.state = name;
      render();
    };
    step("reading");
    const data = await invoke("library_source", { path });
    const text = await documentText(item.name, base64Bytes(data));
    if (text.trim() === "") throw t(libraryKind(item.name) === "pdf" ? "library.pdfImages" : "library.noText");
    let replacing = replaceId;
    const same = replacing === undefined ? state.documents?.find((document) => document.name === item.name) : null;
    if (same) {
      item.state = "asking";
      const answer = await new Promise((resolve) => {
        item.choose = resolve;
        render();
      });
      item.choose = null;
      if (answer === "replace") replacing = same.id;
    }
    step("importing");
    await invoke("import_document", { name: item.name, note: "", data, text, ...(replacing === undefined ? {} : { replaceId: replacing }) });
  }

  return { importFiles, replaceDocument };
}

// ---- Notes and removal -----------------------------------------------------------------------------

function libraryNotes({ state, notify, clearMessages, refresh }) {
  async function saveNote(document) {
    clearMessages();
    state.errors.delete(document.id);
    const note = state.notes.get(document.id) ?? document.note;
    try {
      await invoke("document_note", { id: document.id, note });
      notify(t("main.library.noteSaved", { name: document.name }));
    } catch (error) {
      state.errors.set(document.id, String(error));
    }
    await refresh();
  }

  async function removeDocument(document) {
    clearMessages();
    state.errors.delete(document.id);
    const asked = { title: t("main.nav.library"), text: t("main.library.removeConfirm", { name: document.name }), confirm: t("main.library.remove"), danger: true };
    if (!(await ask(asked))) return;
    try {
      await invoke("remove_document", { id: document.id });
      state.notes.delete(document.id);
      notify(t("main.library.removed", { name: document.name }));
    } catch (error) {
      state.errors.set(document.id, String(error));
    }
    await refresh();
  }

  return { saveNote, removeDocument };
}

// ---- The list and the import's progress ------------------------------------------------------------

function libraryDrawing({ state, errorAt }, { replaceDocument }, { saveNote, removeDocument }) {
  function progressItem(item) {
    const said = item.state === "failed" ? item.error : t(`main.library.state.${item.state}`);
    const question =
      item.state === "asking"
        ? el(
            "div",
            { className: "question" },
            el("span", {}, t("library.duplicate")),
            el("button", { type: "button", className: "replace", onclick: () => item.choose?.("replace") }, t("library.replace")),
            el("button", { type: "button", className: "keep-both", onclick: () => item.choose?.("keepBoth") }, t("library.keepBoth")),
          )
        : null;
    return el(
      "li",
      { className: "progress", dataset: { state: item.state } },
      el("span", { className: "name" }, item.name),
      el("span", { className: "state", ...(item.state === "failed" ? { role: "alert" } : {}) }, said),
      question,
    );
  }

  function documentItem(document) {
    const draft = state.notes.get(document.id) ?? document.note;
    const save = el("button", { type: "button", className: "save-note", disabled: draft === document.note, onclick: () => saveNote(document) }, t("main.library.saveNote"));
    const note = el("textarea", { className: "note", rows: 2, value: draft, placeholder: t("main.library.notePlaceholder"), "aria-label": t("main.library.note", { name: document.name }) });
    note.dataset.focusKey = `note:${document.id}`;
    note.addEventListener("input", () => {
      if (note.value === document.note) state.notes.delete(document.id);
      else state.notes.set(document.id, note.value);
      save.disabled = note.value === document.note;
    });
    return el(
      "li",
      { className: "document", dataset: { id: String(document.id) } },
      el(
        "div",
        { className: "head" },
        el("h3", { className: "name" }, document.name),
        el("span", { className: "sections" }, t("main.library.sections", { count: document.sections })),
      ),
      note,
      el(
        "div",
        { className: "actions" },
        save,
        el("button", { type: "button", className: "replace", disabled: state.importing, onclick: () => replaceDocument(document) }, t("main.library.replace")),
        el("button", { type: "button", className: "remove", onclick: () => removeDocument(document) }, t("main.library.remove")),
      ),
      errorAt(document.id),
    );
  }

  function listPart() {
    if (state.documents === null) return state.errors.has("load") ? null : el("p", { className: "loading" }, t("main.library.loading"));
    if (!state.documents.length) return el("p", { className: "empty" }, t("main.library.empty"));
    return el("ul", { id: "library-documents" }, ...state.documents.map(documentItem));
  }

  return { progressItem, listPart };
}
