// The Tips block of the Quimbly window's settings: the switch for the companion's feature tips, and every
// feature's tip with where the user stands with it (tried it, marked it learned, or not yet: then "Got
// it" marks it learned). The record is the core's (`tips_state`); every change comes back as
// "tips-changed" with the whole record, and the block is drawn anew from it.
import { invoke, listen } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { t } from "./i18n.js";
import { shortcutsOf, tipLines } from "./tip_text.js";

// The features the core takes reports of, in the order the block lists them.
const FEATURES = [
  "snip",
  "web",
  "menu",
  "todo",
  "panel",
  "focus",
  "phone",
  "teach",
  "memory",
  "library",
  "reminder",
  "make-pet",
  "clipboard",
  "chat-shortcut",
  "file-transfer",
  "copy-translate",
  "menu-translate",
];

/**
 * Shows the block in `container`. `fail(error)` shows an error as the page's, `clearMessages()` takes
 * the page's messages away as an action begins. Returns a function that stops listening to the core.
 */
export function mountTipsPanel(container, { fail, clearMessages }) {
  let record = null;
  let shortcuts = shortcutsOf(null);
  const root = el("section", { id: "tips", dataset: { state: "loading" } });
  container.replaceChildren(root);

  async function act(command, args) {
    clearMessages();
    try {
      await invoke(command, args);
    } catch (error) {
      fail(error);
      draw();
    }
  }

  function standing(feature) {
    if (record.used.includes(feature)) return el("span", { className: "state tried" }, t("tips.tried"));
    if (record.learned.includes(feature)) return el("span", { className: "state learned" }, t("tips.learned"));
    return el("button", { type: "button", className: "got-it", onclick: () => act("tips_learned", { feature }) }, t("tips.gotIt"));
  }

  function item(feature) {
    const lines = tipLines(feature, shortcuts).map((line) => el("span", { className: "line" }, line));
    return el("li", { dataset: { tip: feature } }, el("p", { className: "text" }, ...lines), standing(feature));
  }

  function draw() {
    if (!record) return;
    const show = el("input", {
      type: "checkbox",
      id: "tips-show",
      checked: !record.off,
      onchange: () => act("tips_off", { off: !show.checked }),
    });
    replaceContent(
      root,
      el("h3", {}, t("tips.title")),
      el("label", { className: "switch" }, show, ` ${t("tips.show")}`),
      el("ul", { id: "tips-list", className: record.off ? "off" : "" }, ...FEATURES.map(item)),
    );
    root.dataset.state = "ready";
  }

  const stops = [
    listen("tips-changed", ({ payload }) => {
      if (!payload) return;
      record = payload;
      draw();
    }),
    listen("companion-settings", ({ payload }) => {
      shortcuts = shortcutsOf(payload);
      draw();
    }),
  ];

  async function load() {
    try {
      const [tips, settings] = await Promise.all([invoke("tips_state"), invoke("companion_settings").catch(() => null)]);
      record = tips;
      shortcuts = shortcutsOf(settings);
      draw();
    } catch (error) {
      root.dataset.state = "failed";
      fail(error);
    }
  }

  load();
  return () => {
    for (const stop of stops) stop();
  };
}
