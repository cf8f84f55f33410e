// The Quimbly window's home: which pet is active and how many there are, then the cards the settings
// name (home_cards.js), each leading to its section. Drawn from the window's snapshot.
import { el, replaceContent } from "./dom.js";
import { t } from "./i18n.js";
import { CARDS, homeCard } from "./home_cards.js";

export const homeSection = {
  id: "home",
  styles: "/assets/home_section.css",
  mount: mountHomeSection,
  events: {},
};

/**
 * Builds the home in `container` from the window's snapshot (`snapshot()`); `refresh()` draws it again.
 * `go(section)` shows a section, `act(work)` runs what the user asked for, `fail(error)` reports a
 * failure the user should see.
 */
function mountHomeSection(container, { snapshot, go, act, fail }) {
  const cardHooks = { go: (section) => act(() => go(section)), fail };

  function draw() {
    const pets = snapshot()?.pets ?? [];
    const settings = snapshot()?.settings ?? {};
    const active = pets.find((pet) => pet.id === settings.activeId);
    const summary = el(
      "section",
      { className: "summary" },
      el("p", { id: "active-pet" }, active ? t("main.home.active", { name: active.displayName }) : t("main.home.noActive")),
      el("p", { id: "pet-count" }, t("main.home.pets", { count: pets.length })),
    );
    const chosen = settings.homeCards ?? CARDS.map((id) => ({ id }));
    const cards = chosen.filter((card) => CARDS.includes(card.id)).map((card) => homeCard(card.id, cardHooks));
    replaceContent(
      container,
      summary,
      cards.length ? el("div", { className: "cards" }, ...cards) : el("p", { className: "empty" }, t("main.card.none")),
    );
  }

  draw();
  return { refresh: draw };
}
