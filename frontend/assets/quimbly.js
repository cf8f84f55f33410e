// The Quimbly window's page: the program's main window. A home with the cards the settings name, the
// sections the window's events lead to, and the pet library. Every text comes from the locale tables;
// everything the page shows comes from the core (`get_state` and the "library-changed" snapshots).
import { connected, fileDialog, invoke, listen } from "./bridge.js";
import { mountCompanionSettings } from "./companion_settings.js";
import { modelSetupSection } from "./model_setup.js";

// The sections the core remembers for a rebuilt window, and the home page besides them.
const BLOCKS = ["pet", "focus", "memory", "settings", "reminders"];
const SECTIONS = ["home", ...BLOCKS, "model"];
const CARDS = ["memory", "today", "focus", "chats", "usage"];

let texts = {};
let fallbackTexts = {};

/** The text of `key` in the page's language, with {name} placeholders filled from `params`. */
export function t(key, params = {}) {
  const text = texts[key] ?? fallbackTexts[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
}

async function fetchJson(path) {
  const response = await fetch(path);
  if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
  return response.json();
}

// The language: the companion's choice when the program has it, else the browser's languages matched
// against the registry, else the registry's fallback for systems it does not know.
async function loadTexts() {
  const registry = await fetchJson("/locales/registry.json");
  const known = new Map(registry.locales.map((locale) => [locale.id, locale]));
  let id = null;
  try {
    id = await invoke("app_language");
  } catch {
    id = null;
  }
  if (!known.has(id)) {
    id = null;
    for (const tag of navigator.languages ?? [navigator.language]) {
      const lower = String(tag).toLowerCase();
      const hit = registry.locales.find((locale) =>
        (locale.matchTags ?? []).some((match) => lower === match.toLowerCase() || lower.startsWith(`${match.toLowerCase()}-`)),
      );
      if (hit) {
        id = hit.id;
        break;
      }
    }
  }
  if (!known.has(id)) id = registry.systemFallback;
  texts = await fetchJson(`/locales/${id}.json`);
  fallbackTexts = id === "en" ? {} : await fetchJson("/locales/en.json");
  document.documentElement.lang = known.get(id)?.htmlLang ?? id;
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  node.append(...children.filter((child) => child !== null && child !== undefined));
  return node;
}

const view = {
  section: "home",
  asked: null, // the settings section an event asked for
  snapshot: null,
  notice: "",
  error: "",
};
const thumbnails = new Map(); // pet id + fingerprint -> data URL
let root;

function showError(error) {
  view.error = t("main.error", { error: String(error) });
  renderMessages();
}

function notify(text) {
  view.notice = text;
  view.error = "";
  renderMessages();
}

// A new action begins: what the page said of the one before goes.
function clearMessages() {
  notify("");
}

function renderMessages() {
  root.querySelector("#notice").textContent = view.notice;
  root.querySelector("#error").textContent = view.error;
}

/** Goes to `section`; the core remembers it for the next build of the window. */
async function go(section, { asked = null } = {}) {
  if (!SECTIONS.includes(section)) return;
  view.section = section;
  view.asked = asked;
  render();
  if (BLOCKS.includes(section)) await invoke("quimbly_remember_block", { block: section }).catch(showError);
}

function render() {
  for (const button of root.querySelectorAll("nav button")) {
    button.setAttribute("aria-current", button.dataset.section === view.section ? "page" : "false");
  }
  const main = root.querySelector("#view");
  main.dataset.section = view.section;
  // A section leaves out what it does not show as null; replaceChildren would write those as text.
  main.replaceChildren(...sectionContent().filter((node) => node !== null));
  renderMessages();
}

function sectionContent() {
  switch (view.section) {
    case "home":
      return homeContent();
    case "pet":
      return petContent();
    case "settings":
      return settingsContent();
    case "model":
      return [modelSection()];
    default:
      return notYetContent();
  }
}

// The model set-up keeps its own state (a test may be running): built once, shown again as it is.
let modelSetup = null;
function modelSection() {
  modelSetup ??= modelSetupSection({ t, el, notify, clearMessages });
  return modelSetup;
}

function pets() {
  return view.snapshot?.pets ?? [];
}

function settings() {
  return view.snapshot?.settings ?? {};
}

function homeContent() {
  const activeId = settings().activeId;
  const active = pets().find((pet) => pet.id === activeId);
  const summary = el(
    "section",
    { className: "summary" },
    el("p", { id: "pet-count" }, t("main.home.pets", { count: pets().length })),
    el("p", { id: "active-pet" }, active ? t("main.home.active", { name: active.displayName }) : t("main.home.noActive")),
  );
  const chosen = settings().homeCards ?? CARDS.map((id) => ({ id }));
  const cards = chosen
    .filter((card) => CARDS.includes(card.id))
    .map((card) =>
      el(
        "article",
        { className: "card", dataset: { card: card.id } },
        el("h3", {}, t(`main.card.${card.id}`)),
        ...(card.id === "usage" ? usageCard() : [el("p", { className: "not-yet" }, t("main.card.notYet"))]),
      ),
    );
  return [
    el("h2", {}, t("main.nav.home")),
    summary,
    cards.length ? el("div", { className: "cards" }, ...cards) : el("p", { className: "empty" }, t("main.card.none")),
  ];
}

// The usage card: the model tokens of today and of this month, filled in when the core answers. A
// total some reports left out is marked as incomplete rather than shown as if it were whole.
function usageCard() {
  const today = el("p", { id: "usage-today" }, t("main.usage.loading"));
  const month = el("p", { id: "usage-month" }, "");
  const line = (period, usage) => {
    const tokens = (usage?.tokens ?? 0).toLocaleString(document.documentElement.lang || undefined);
    const text = t(`main.usage.${period}`, { tokens });
    return usage?.missingTokens ? `${text} ${t("main.usage.incomplete")}` : text;
  };
  invoke("companion_usage")
    .then((usage) => {
      today.textContent = line("today", usage.today);
      month.textContent = line("month", usage.month);
    })
    .catch((error) => {
      today.textContent = t("main.usage.unavailable");
      showError(error);
    });
  return [today, month];
}

let stopCompanionSettings = null;

// The settings section: the companion's settings, built anew with every render.
function settingsContent() {
  stopCompanionSettings?.();
  const container = el("div", { id: "companion-settings-page" });
  stopCompanionSettings = mountCompanionSettings(container, { t, el, clearMessages });
  const asked = view.asked ? [el("p", { className: "asked" }, t("main.section.asked", { section: view.asked }))] : [];
  return [el("h2", {}, t("main.nav.settings")), ...asked, container];
}

function notYetContent() {
  return [
    el("h2", {}, t(`main.nav.${view.section}`)),
    view.asked ? el("p", { className: "asked" }, t("main.section.asked", { section: view.asked })) : null,
    el("p", { className: "not-yet" }, t("main.section.notYet")),
  ];
}

// Runs what the user asked for; its failure shows as the page's error.
async function act(work) {
  clearMessages();
  await follow(work);
}

// Runs what an event of the core asked for, leaving the page's messages as they are (the event may
// have just put one there).
async function follow(work) {
  try {
    await work();
  } catch (error) {
    showError(error);
  }
}

async function importPet() {
  const path = await fileDialog({
    kind: "open_file",
    title: t("main.pets.importTitle"),
    filters: [{ name: t("main.pets.packages"), extensions: ["zip", "json"] }],
  });
  if (path === null) return;
  const result = await invoke("import_pet", { path });
  if (result.pet) notify(t(result.updated ? "main.pets.updated" : "main.pets.added", { name: result.pet.displayName }));
  else if (result.draft) notify(t("main.pets.draftArrived", { summary: result.draft.summary ?? "" }));
}

async function exportPet(pet) {
  const path = await fileDialog({
    kind: "save_file",
    title: t("main.pets.exportTitle", { name: pet.displayName }),
    filters: [{ name: t("main.pets.packages"), extensions: ["zip"] }],
  });
  if (path === null) return;
  await invoke("export_pet", { id: pet.id, path });
  notify(t("main.pets.exported", { name: pet.displayName }));
}

async function renamePet(pet) {
  const name = window.prompt(t("main.pets.renamePrompt", { name: pet.displayName }), pet.displayName);
  if (name === null) return;
  await invoke("rename_pet", { id: pet.id, name });
}

async function removePet(pet) {
  if (!window.confirm(t("main.pets.removeConfirm", { name: pet.displayName }))) return;
  await invoke("remove_pet", { id: pet.id });
}

async function makeActive(pet) {
  const current = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...current, activeId: pet.id } });
}

function thumbnailOf(pet, image) {
  const key = `${pet.id}:${pet.fingerprint}:${pet.spritesheetPath}`;
  const known = thumbnails.get(key);
  if (known) {
    image.src = known;
    image.dataset.loaded = "true";
    return;
  }
  invoke("read_pet_thumbnail", { id: pet.id })
    .then((url) => {
      thumbnails.set(key, url);
      image.src = url;
      image.dataset.loaded = "true";
    })
    .catch(() => {
      image.hidden = true;
    });
}

function outfitChooser(pet) {
  const outfits = pet.wardrobe?.outfits ?? [];
  if (!outfits.length) return null;
  const chosen = settings().petWardrobePreferences?.[pet.id]?.outfit ?? "auto";
  const select = el(
    "select",
    {
      className: "outfit",
      onchange: () =>
        act(() =>
          invoke("set_pet_wardrobe_pref", {
            petId: pet.id,
            preference: { ...(settings().petWardrobePreferences?.[pet.id] ?? {}), outfit: select.value },
          }),
        ),
    },
    el("option", { value: "auto" }, t("main.pets.outfitAuto")),
    el("option", { value: "default" }, t("main.pets.outfitDefault")),
    ...outfits.map((outfit) => el("option", { value: outfit.id }, outfit.displayName)),
  );
  select.value = chosen;
  return el("label", {}, `${t("main.pets.outfit")} `, select);
}

function petItem(pet) {
  const active = settings().activeId === pet.id;
  const image = el("img", { className: "thumb", width: 96, height: 104, alt: t("main.pets.thumbnail", { name: pet.displayName }) });
  thumbnailOf(pet, image);
  const flip = el("input", {
    type: "checkbox",
    className: "flip",
    checked: settings().petHorizontalFlip?.[pet.id] === true,
    onchange: () => act(() => invoke("set_pet_flip", { petId: pet.id, flipped: flip.checked })),
  });
  return el(
    "li",
    { className: active ? "pet active" : "pet", dataset: { petId: pet.id } },
    image,
    el(
      "div",
      { className: "about" },
      el("h3", { className: "name" }, pet.displayName),
      pet.description ? el("p", { className: "description" }, pet.description) : null,
      active
        ? el("span", { className: "badge" }, t("main.pets.active"))
        : el("button", { className: "make-active", onclick: () => act(() => makeActive(pet)) }, t("main.pets.makeActive")),
      outfitChooser(pet),
      el("label", {}, flip, ` ${t("main.pets.flip")}`),
      el(
        "div",
        { className: "actions" },
        el("button", { className: "rename", onclick: () => act(() => renamePet(pet)) }, t("main.pets.rename")),
        el("button", { className: "export", onclick: () => act(() => exportPet(pet)) }, t("main.pets.export")),
        el("button", { className: "remove", onclick: () => act(() => removePet(pet)) }, t("main.pets.remove")),
      ),
    ),
  );
}

function petContent() {
  const list = pets();
  return [
    el("h2", {}, t("main.pets.title")),
    el("button", { id: "import-pet", onclick: () => act(importPet) }, t("main.pets.import")),
    list.length ? el("ul", { id: "pets" }, ...list.map(petItem)) : el("p", { className: "empty" }, t("main.pets.empty")),
  ];
}

function layout() {
  const nav = el(
    "nav",
    {},
    ...SECTIONS.map((section) =>
      el("button", { dataset: { section }, onclick: () => act(() => go(section)) }, t(`main.nav.${section}`)),
    ),
  );
  return el(
    "div",
    { id: "quimbly" },
    nav,
    el("p", { id: "notice", role: "status" }),
    el("p", { id: "error", role: "alert" }),
    el("main", { id: "view" }),
  );
}

// Where the window's events lead.
function listenToTheCore() {
  listen("library-changed", ({ payload }) => {
    view.snapshot = payload;
    // The settings form shows no pets; rebuilding it would throw away what the user is typing.
    if (view.section !== "settings") render();
  });
  listen("settings-section", ({ payload }) => follow(() => go("settings", { asked: String(payload ?? "") })));
  listen("companion-open", () => follow(() => go("settings", { asked: "companion" })));
  listen("quimbly-block", ({ payload }) => follow(() => go(typeof payload === "string" ? payload : payload?.block)));
  listen("guide-open", () => follow(() => go("home")));
  listen("pet-arrived", ({ payload }) => {
    const name = payload?.name ?? "";
    if (payload?.kind === "outfit") notify(t("main.pets.outfitArrived", { name }));
    else notify(t(payload?.updated ? "main.pets.updated" : "main.pets.added", { name }));
    follow(() => go("pet"));
  });
  listen("draft-arrived", ({ payload }) => {
    notify(t("main.pets.draftArrived", { summary: String(payload ?? "") }));
    follow(() => go("pet"));
  });
  listen("settings-error", ({ payload }) => showError(payload));
  // The page keeps nothing that is not in the core: it may always be released.
  listen("quimbly-release-check", () => invoke("quimbly_release").catch(() => {}));
}

/** Builds the page inside `container` and tells the core it is ready. */
export async function start(container) {
  await loadTexts();
  document.title = t("app.name");
  root = layout();
  container.replaceWith(root);
  listenToTheCore();
  await connected();
  view.snapshot = await invoke("get_state");
  const remembered = await invoke("quimbly_last_block").catch(() => null);
  await go(BLOCKS.includes(remembered) ? remembered : "home");
  await invoke("quimbly_ready");
  document.body.dataset.ready = "true";
}
