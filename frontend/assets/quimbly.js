// The Quimbly window's page: the program's main window. A home with the cards the settings name, the
// sections the window's events lead to, the pet library (each pet's teaching and saved actions modules
// of their own), the to-dos, the memory, the document library and the reminders (modules of their own).
// Every text comes from the locale tables; everything the page shows comes from the core (`get_state` and the "library-changed"
// snapshots).
import { connected, fileDialog, invoke, listen } from "./bridge.js";
import { mountCompanionSettings } from "./companion_settings.js";
import { el, messageLines, replaceContent } from "./dom.js";
import { loadTexts, t } from "./i18n.js";
import { focusSection } from "./focus_section.js";
import { CARDS, homeCard } from "./home_cards.js";
import { librarySection } from "./library_section.js";
import { memorySection } from "./memory_section.js";
import { modelSetupSection } from "./model_setup.js";
import { personaEditor } from "./persona_editor.js";
import { remindersSection } from "./reminders_section.js";
import { savedActionsSection } from "./saved_actions_section.js";
import { teachingSection } from "./teaching_section.js";
import { mountTipsPanel } from "./tips_panel.js";
import { todoSection } from "./todo_section.js";
import { mountToolCards } from "./tool_cards_section.js";

// The sections the core remembers for a rebuilt window, and the home page besides them.
const BLOCKS = ["pet", "focus", "memory", "settings", "reminders"];
const SECTIONS = ["home", "todo", "pet", "focus", "memory", "library", "settings", "reminders", "model"];

const view = {
  section: "home",
  asked: null, // the settings section an event asked for
  snapshot: null,
};
const thumbnails = new Map(); // pet id + fingerprint -> data URL
let root;
let messages;

function showError(error) {
  messages.fail(t("main.error", { error: String(error) }));
}

function notify(text) {
  messages.notify(text);
}

// A new action begins: what the page said of the one before goes.
function clearMessages() {
  messages.clear();
}

/** Goes to `section`; the core remembers it for the next build of the window. */
async function go(section, { asked = null } = {}) {
  if (!SECTIONS.includes(section)) return;
  view.section = section;
  view.asked = asked;
  render();
  if (BLOCKS.includes(section)) await remember(section);
}

function remember(section) {
  return invoke("quimbly_remember_block", { block: section }).catch(showError);
}

function render() {
  for (const button of root.querySelectorAll("nav button")) {
    button.setAttribute("aria-current", button.dataset.section === view.section ? "page" : "false");
  }
  const main = root.querySelector("#view");
  main.dataset.section = view.section;
  // A section leaves out what it does not show as null.
  replaceContent(main, ...sectionContent());
}

function sectionContent() {
  if (KEPT.some((section) => section.id === view.section)) return keptContent(view.section);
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
  modelSetup ??= modelSetupSection({ notify, fail: showError, clearMessages });
  return modelSetup;
}

// The sections that keep what the user is doing (the to-dos, a to-do being typed and the planner's
// drafts; the memory, what is typed in it; the document library, an import going on and the notes being
// typed; the focus settings being changed): each built once, its content read again when shown.
//
// Each has one shape, an object in a file of its own (`todo_section.js` and its `todo_section.css`):
//   id       its button, its heading ("main.nav.<id>") and its container ("<id>-section");
//   styles   its own stylesheet, linked before the window first draws (the rules the sections share
//            stay in quimbly.css);
//   mount(container, hooks) -> {refresh()}   builds it once; `refresh` reads it again when shown.
//            hooks: notify(text), clearMessages(), activePet();
//   events   {event: (part, payload) => ...}: the core's events it answers while it shows, `part` being
//            what its mount returned. One it answers with nothing is one that must not redraw it (the
//            window redraws the section in view on "library-changed" unless the section answers it).
// A section longer than a screen is a few named parts (reading, changing, drawing, ...), each doing one
// thing, that share the section's state, never one closure of hundreds of lines.
const KEPT = [todoSection, memorySection, librarySection, focusSection, remindersSection];
// Section id -> {container, refresh, ...}.
const kept = new Map();
function keptContent(section) {
  let part = kept.get(section);
  if (part) {
    part.refresh();
  } else {
    const container = el("div", { id: `${section}-section` });
    const hooks = { notify, clearMessages, activePet: () => settings().activeId };
    part = { container, ...KEPT.find((one) => one.id === section).mount(container, hooks) };
    kept.set(section, part);
  }
  return [el("h2", {}, t(`main.nav.${section}`)), part.container];
}

// Hands `event` to the kept section in view when that section answers it; says whether it did.
function toShownSection(event, payload) {
  const handle = KEPT.find((section) => section.id === view.section)?.events?.[event];
  const part = kept.get(view.section);
  if (!handle || !part) return false;
  handle(part, payload);
  return true;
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
    el("p", { id: "active-pet" }, active ? t("main.home.active", { name: active.displayName }) : t("main.home.noActive")),
    el("p", { id: "pet-count" }, t("main.home.pets", { count: pets().length })),
  );
  const chosen = settings().homeCards ?? CARDS.map((id) => ({ id }));
  const hooks = { go: (section) => act(() => go(section)), fail: showError };
  const cards = chosen.filter((card) => CARDS.includes(card.id)).map((card) => homeCard(card.id, hooks));
  return [
    el("h2", {}, t("main.nav.home")),
    summary,
    cards.length ? el("div", { className: "cards" }, ...cards) : el("p", { className: "empty" }, t("main.card.none")),
  ];
}

let stopSettingsBlocks = [];
let toolCards = null; // the lookup tools' block while the settings show

// The settings section: the companion's settings, the lookup tools and the tips, built anew with every
// render. A new tool suggestion asks for the tools: the window opens with them in view.
function settingsContent() {
  for (const stop of stopSettingsBlocks) stop();
  const container = el("div", { id: "companion-settings-page" });
  const tools = el("div", { id: "tool-cards-page" });
  const tips = el("div", { id: "tips-page" });
  const toolsAsked = view.asked === "tools";
  toolCards = mountToolCards(tools, { notify, clearMessages, show: toolsAsked });
  stopSettingsBlocks = [
    mountCompanionSettings(container, { clearMessages }),
    toolCards.stop,
    mountTipsPanel(tips, { fail: showError, clearMessages }),
  ];
  return [el("h2", {}, t("main.nav.settings")), container, tools, tips];
}

function notYetContent() {
  return [el("h2", {}, t(`main.nav.${view.section}`)), el("p", { className: "empty" }, t("main.section.notYet"))];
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
  loadThumbnail(pet, key, image);
}

async function loadThumbnail(pet, key, image) {
  try {
    const url = await invoke("read_pet_thumbnail", { id: pet.id });
    thumbnails.set(key, url);
    image.src = url;
    image.dataset.loaded = "true";
  } catch {
    image.hidden = true;
  }
}

function outfitChooser(pet) {
  const outfits = pet.wardrobe?.outfits ?? [];
  if (!outfits.length) return null;
  const chosen = settings().petWardrobePreferences?.[pet.id]?.outfit ?? "auto";
  const select = el(
    "select",
    { className: "outfit", onchange: () => act(() => wear(pet, select.value)) },
    el("option", { value: "auto" }, t("main.pets.outfitAuto")),
    el("option", { value: "default" }, t("main.pets.outfitDefault")),
    ...outfits.map((outfit) => el("option", { value: outfit.id }, outfit.displayName)),
  );
  select.value = chosen;
  return el("label", {}, `${t("main.pets.outfit")} `, select);
}

async function wear(pet, outfit) {
  const preference = { ...(settings().petWardrobePreferences?.[pet.id] ?? {}), outfit };
  await invoke("set_pet_wardrobe_pref", { petId: pet.id, preference });
}

// The active pet's persona editor, kept while that pet stays active so that a redrawn list keeps what
// the user is typing: {petId, element}.
let persona = null;
function personaOf(pet) {
  if (persona?.petId !== pet.id) {
    persona = { petId: pet.id, element: personaEditor({ notify, fail: showError, clearMessages }) };
  }
  return persona.element;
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
      teachingSection(pet, { drafts: view.snapshot?.drafts, custom: view.snapshot?.custom?.[pet.id], notify, clearMessages }),
      savedActionsSection(pet, { notify, clearMessages }),
      active ? personaOf(pet) : null,
    ),
  );
}

function petContent() {
  const list = pets();
  return [
    el("h2", {}, t("main.pets.title")),
    el("button", { id: "import-pet", onclick: () => act(importPet) }, t("main.pets.import")),
    list.length ? el("ul", { id: "pets" }, ...list.map(petItem)) : noPets(),
  ];
}

// With no pet left, the sample pet that came with Quimbly can be added back.
function noPets() {
  return el(
    "div",
    { className: "no-pets" },
    el("p", { className: "empty" }, t("main.pets.emptyExample")),
    el("button", { type: "button", id: "add-example", onclick: () => act(addExample) }, t("main.pets.addExample")),
  );
}

async function addExample() {
  await invoke("import_example");
  // The pet went out of sight with the last pet removed; the one added back is meant to be seen.
  const current = await invoke("get_settings");
  if (!current.visible) await invoke("save_settings", { settings: { ...current, visible: true } });
  // The core tells the open window of the change; a page not told (it is not open) reads it itself.
  view.snapshot = await invoke("get_state");
  const active = pets().find((pet) => pet.id === settings().activeId);
  notify(t("main.pets.exampleBack", { name: active?.displayName ?? "" }));
  if (view.section === "pet") render();
}

function navButton(section) {
  return el("button", { dataset: { section }, onclick: () => act(() => go(section)) }, t(`main.nav.${section}`));
}

function layout() {
  const nav = el("nav", {}, ...SECTIONS.map(navButton));
  const brand = el("div", { className: "brand" }, el("img", { src: "/assets/icon.png", alt: "", width: 28, height: 28 }), el("span", {}, t("app.name")));
  return el(
    "div",
    { id: "quimbly" },
    el("aside", { className: "sidebar" }, brand, nav),
    el("main", { id: "view" }),
    el("p", { id: "notice", role: "status" }),
    el("p", { id: "error", role: "alert" }),
  );
}

// Where the window's events lead.
const events = {
  "library-changed": (snapshot) => {
    view.snapshot = snapshot;
    // The settings form shows no pets; rebuilding it would throw away what the user is typing. A kept
    // section says itself what a change of the pets does to it.
    if (!toShownSection("library-changed", snapshot) && view.section !== "settings") render();
  },
  "settings-section": settingsAsked,
  "companion-open": () => follow(() => go("settings", { asked: "companion" })),
  "quimbly-block": (block) => follow(() => go(typeof block === "string" ? block : block?.block)),
  "guide-open": () => follow(() => go("home")),
  "pet-arrived": petArrived,
  "draft-arrived": (summary) => {
    notify(t("main.pets.draftArrived", { summary: String(summary ?? "") }));
    follow(() => go("pet"));
  },
  "settings-error": (error) => showError(error),
  // The reminder clock cannot work for now, or had to pause a reminder whose time it can no longer
  // work out: the text says which.
  "reminder-error": (text) => showError(String(text ?? "")),
  // The page keeps nothing that is not in the core: it may always be released.
  "quimbly-release-check": () => invoke("quimbly_release").catch(() => {}),
};

// A new tool suggestion while the settings show reads the tools again, leaving the rest of the settings
// (and what the user is typing there) as it is.
function settingsAsked(section) {
  if (section === "tools" && view.section === "settings" && toolCards) return follow(() => toolCards.arrived());
  return follow(() => go("settings", { asked: String(section ?? "") }));
}

function petArrived(arrival) {
  const name = arrival?.name ?? "";
  if (arrival?.kind === "outfit") notify(t("main.pets.outfitArrived", { name }));
  else notify(t(arrival?.updated ? "main.pets.updated" : "main.pets.added", { name }));
  follow(() => go("pet"));
}

function listenToTheCore() {
  for (const [event, handle] of Object.entries(events)) listen(event, ({ payload }) => handle(payload));
  const answered = new Set(KEPT.flatMap((section) => Object.keys(section.events ?? {})));
  for (const event of answered) {
    if (!(event in events)) listen(event, ({ payload }) => toShownSection(event, payload));
  }
}

// Links a section's stylesheet; resolves once its rules apply.
function linkStyles(href) {
  return new Promise((resolve, reject) => {
    const link = el("link", { rel: "stylesheet", href });
    link.addEventListener("load", resolve);
    link.addEventListener("error", () => reject(new Error(`${href} did not load`)));
    document.head.append(link);
  });
}

// Builds the page inside `container` and tells the core it is ready. The window is shown only then, its
// page built (a window shown earlier would show a page not drawn yet), so nothing waits that the first
// view does not need: the state and the remembered section are asked for together, and the section is
// remembered again without waiting for the answer. A page slower than the core's show fallback shows the
// skeleton quimbly.html draws before any script runs.
async function start(container) {
  await Promise.all([loadTexts(), ...KEPT.map((section) => linkStyles(section.styles))]);
  document.title = t("app.name");
  root = layout();
  messages = messageLines(root.querySelector("#notice"), root.querySelector("#error"));
  listenToTheCore();
  await connected();
  const [snapshot, remembered] = await Promise.all([invoke("get_state"), invoke("quimbly_last_block").catch(() => null)]);
  view.snapshot = snapshot;
  const section = BLOCKS.includes(remembered) ? remembered : "home";
  view.section = section;
  render();
  container.replaceWith(root);
  if (BLOCKS.includes(section)) remember(section);
  await invoke("quimbly_ready");
  document.body.dataset.ready = "true";
}

// A page that could not start says why where its error line stands.
function failedToStart(error) {
  const alert = document.getElementById("error");
  if (alert) alert.textContent = String(error);
}

start(document.getElementById("page")).catch(failedToStart);
