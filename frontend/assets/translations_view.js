// The chat panel's translations view: the translations the user made (the newest two hundred, newest
// first, `translation_history`), each with the text it came from, when it was made, a copy button
// (`copy_translation`) and a delete button (`delete_translation` with its id); "Clear all" deletes
// them all (`delete_translation` with null). The list is read again each time the view shows.
import { invoke } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { t, timeText } from "./i18n.js";

// `container` is the view's element; `fail(error)` shows a failure the panel's way.
export function translationsView(container, fail) {
  const list = el("ul", { className: "translation-list" });
  const clear = el("button", { type: "button", className: "clear", onclick: () => removeAll() }, t("panel.translationsClear"));
  const empty = el("p", { className: "muted empty" }, t("panel.noTranslations"));
  const bar = el("div", { className: "translations-bar" }, clear);
  replaceContent(container, bar, empty, list);

  let entries = [];

  function draw() {
    container.dataset.empty = String(entries.length === 0);
    empty.hidden = entries.length > 0;
    bar.hidden = entries.length === 0;
    replaceContent(list, ...entries.map(item));
  }

  function item(entry) {
    const note = el("span", { className: "note muted", role: "status" });
    const copy = el("button", { type: "button", className: "copy", onclick: () => copyOne(entry, note) }, t("translate.copy"));
    const remove = el("button", { type: "button", className: "delete", onclick: () => removeOne(entry) }, t("panel.delete"));
    return el("li", { className: "translation", dataset: { id: String(entry.id) } },
      el("p", { className: "result" }, String(entry.result ?? "")),
      el("p", { className: "source muted" }, String(entry.source ?? "")),
      el("div", { className: "meta" }, el("span", { className: "when muted" }, timeText(Number(entry.at ?? 0))), note, copy, remove));
  }

  async function refresh() {
    try {
      const read = await invoke("translation_history");
      entries = Array.isArray(read) ? read : [];
    } catch (error) {
      fail(error);
    }
    draw();
  }

  async function copyOne(entry, note) {
    try {
      await invoke("copy_translation", { text: String(entry.result ?? "") });
      note.textContent = t("translate.copied");
    } catch (error) {
      fail(error);
    }
  }

  async function removeOne(entry) {
    try {
      await invoke("delete_translation", { id: entry.id });
    } catch (error) {
      fail(error);
    }
    await refresh();
  }

  async function removeAll() {
    try {
      await invoke("delete_translation", { id: null });
    } catch (error) {
      fail(error);
    }
    await refresh();
  }

  draw();
  return { refresh };
}
