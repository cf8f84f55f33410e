// The persona editor of the Quimbly window: how the active pet talks and behaves, as a text of at most
// 1500 characters the user may change or take back to the pet's built-in one.
//
// The core serves the active pet only (`get_persona`, `save_persona`): the editor names the pet it
// loaded when it saves, so a save after the pet changed elsewhere is refused rather than written to
// the wrong pet. Characters are counted as the core counts them, by Unicode scalar value: an emoji is
// one, a combining mark is one.
import { invoke } from "./bridge.js";
import { el } from "./dom.js";
import { t } from "./i18n.js";

const LIMIT = 1500;

const length = (text) => [...text].length;

/**
 * Builds the editor and fills it from the core. `notify(text)` and `fail(error)` speak through the page's
 * message lines; `clearMessages()` takes them away as an action begins. Returns the editor's element.
 */
export function personaEditor({ notify, fail, clearMessages }) {
  const state = { view: null, busy: false }; // view: {defaultText, petId, text} as the core last said
  const title = t("main.persona.title");
  const textarea = el("textarea", { id: "persona-text", rows: 8, disabled: true, "aria-label": title, oninput: update });
  const counter = el("span", { id: "persona-count", className: "count", "aria-live": "polite" });
  const note = el("p", { id: "persona-default", className: "hint", hidden: true }, t("main.persona.isDefault"));
  const save = el("button", { type: "button", id: "persona-save", disabled: true, onclick: () => act(saveText) }, t("main.persona.save"));
  const reset = el("button", { type: "button", id: "persona-reset", disabled: true, onclick: () => act(resetText) }, t("main.persona.reset"));
  const root = el(
    "section",
    { className: "persona", dataset: { state: "loading" } },
    el("h4", {}, title),
    el("p", { className: "hint" }, t("main.persona.hint")),
    textarea,
    el("div", { className: "persona-bar" }, counter, el("span", { className: "actions" }, reset, save)),
    note,
  );

  // The counter, the Save button and the note follow the text.
  function update() {
    const count = length(textarea.value);
    const over = count > LIMIT;
    counter.textContent = t("main.persona.count", { count, limit: LIMIT });
    counter.classList.toggle("over", over);
    if (over) textarea.setAttribute("aria-invalid", "true");
    else textarea.removeAttribute("aria-invalid");
    const ready = state.view !== null && !state.busy;
    textarea.disabled = !ready;
    save.disabled = !ready || over;
    reset.disabled = !ready;
    note.hidden = state.view === null || state.view.text !== state.view.defaultText;
  }

  async function load() {
    state.view = await invoke("get_persona");
    textarea.value = state.view.text;
    root.dataset.petId = state.view.petId;
  }

  async function saveText() {
    await invoke("save_persona", { petId: state.view.petId, text: textarea.value });
    await load();
    notify(t("main.persona.saved"));
  }

  async function resetText() {
    await invoke("save_persona", { petId: state.view.petId, text: null });
    await load();
    notify(t("main.persona.resetDone"));
  }

  async function act(work) {
    clearMessages();
    state.busy = true;
    root.dataset.state = "busy";
    update();
    try {
      await work();
    } catch (error) {
      fail(error);
    } finally {
      state.busy = false;
      update();
      root.dataset.state = "ready";
    }
  }

  update();
  load()
    .catch(fail)
    .finally(() => {
      update();
      root.dataset.state = state.view ? "ready" : "failed";
    });
  return root;
}
