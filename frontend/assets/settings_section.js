// The Quimbly window's settings: the companion's settings, the lookup tools and the tips, each a block
// of its own (companion_settings.js, tool_cards_section.js, tips_panel.js), built anew every time the
// section shows. A new tool suggestion asks for the tools: the window opens with them in view.
import { mountCompanionSettings } from "./companion_settings.js";
import { el } from "./dom.js";
import { mountTipsPanel } from "./tips_panel.js";
import { mountToolCards } from "./tool_cards_section.js";

export const settingsSection = {
  id: "settings",
  styles: "/assets/settings_section.css",
  mount: mountSettingsSection,
  events: {
    // The settings show no pets; building them anew would throw away what the user is typing.
    "library-changed": () => {},
  },
};

/**
 * Builds the blocks in `container`; `refresh()` builds them anew, stopping the ones before. `asked()`
 * is the part an event asked for ("tools", ...). Returns also `arrived()`, which reads the tools again
 * (a suggestion arrived) leaving the rest, and what the user is typing there, as it is.
 */
function mountSettingsSection(container, { notify, fail, clearMessages, asked }) {
  let stops = [];
  let toolCards = null;

  function refresh() {
    for (const stop of stops) stop();
    const companion = el("div", { id: "companion-settings-page" });
    const tools = el("div", { id: "tool-cards-page" });
    const tips = el("div", { id: "tips-page" });
    toolCards = mountToolCards(tools, { notify, clearMessages, show: asked() === "tools" });
    stops = [mountCompanionSettings(companion, { clearMessages }), toolCards.stop, mountTipsPanel(tips, { fail, clearMessages })];
    container.replaceChildren(companion, tools, tips);
  }

  refresh();
  return { refresh, arrived: () => toolCards.arrived() };
}
