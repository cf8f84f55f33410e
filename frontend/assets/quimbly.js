// The Quimbly window's page: the program's main window. A side bar with the sections, and the section
// chosen: the home with the cards the settings name, the to-dos, the pet library, focus, the memory, the
// document library, the clipboard history, the settings, the reminders and the model set-up, each a
// module of its own. Every text comes from the locale tables; everything the page shows comes from the
// core (`get_state` and the "library-changed" snapshots).
import { connected, invoke, listen } from "./bridge.js";
import { el, messageLines, replaceContent } from "./dom.js";
import { loadTexts, t } from "./i18n.js";
import { clipboardSection } from "./clipboard_section.js";
import { focusSection } from "./focus_section.js";
import { homeSection } from "./home_section.js";
import { librarySection } from "./library_section.js";
import { memorySection } from "./memory_section.js";
import { modelSection } from "./model_setup.js";
import { petSection } from "./pet_section.js";
import { remindersSection } from "./reminders_section.js";
import { settingsSection } from "./settings_section.js";
import { todoSection } from "./todo_section.js";
import { voiceSection } from "./voice_section.js";

// The window's sections, in the side bar's order. Each has one shape, an object in a file of its own
// (`todo_section.js` with its `todo_section.css`):
//   id       its button, its heading ("main.nav.<id>") and its container ("<id>-section");
//   title    the heading's text when not the button's; null when the section heads itself;
//   styles   its own stylesheet, linked before the window first draws (the rules the sections share
//            stay in quimbly.css);
//   mount(container, hooks) -> part   builds the section once, the first time it shows; the part's
//            `refresh()`, when it has one, reads or draws it again each time it shows again. A section
//            keeps what the user is doing there (what is typed, an import going on) while it is away;
//   events   {event: (part, payload) => ...}: the core's events it answers while it shows. One it
//            answers with nothing is one that must not redraw it: the window draws the section in view
//            again on "library-changed" unless the section answers it.
// hooks: notify(text) (a confirmation, which fades), fail(error), alert(text) (an error in the page's own
// words), clearMessages(), act(work) (runs what the user asked for, its failure shown), go(section), snapshot() (the library snapshot), readState(), activePet(), asked() (the part an
// event asked for). A section longer than a screen is a few named parts (reading, changing, drawing,
// ...), each doing one thing, that share the section's state, never one closure of hundreds of lines.
const SECTIONS = [
  homeSection,
  todoSection,
  petSection,
  focusSection,
  memorySection,
  librarySection,
  clipboardSection,
  settingsSection,
  voiceSection,
  remindersSection,
  modelSection,
];
const sectionOf = (id) => SECTIONS.find((section) => section.id === id);
// The sections the core remembers for a rebuilt window, and the home page besides them.
const BLOCKS = ["pet", "focus", "memory", "settings", "reminders"];

const view = {
  section: "home",
  asked: null, // the settings section an event asked for
  snapshot: null,
};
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
  if (!sectionOf(section)) return;
  view.section = section;
  view.asked = asked;
  render();
  if (BLOCKS.includes(section)) await remember(section);
}

function remember(section) {
  return invoke("quimbly_remember_block", { block: section }).catch(showError);
}

// "Show the pet" stands at the foot of the side bar while the pet is hidden: on a desktop without a
// tray it is the one way back to the pet, and with it the pet's menu.
function showPetOffer() {
  const button = root.querySelector("#show-pet");
  button.hidden = view.snapshot?.settings?.visible !== false;
}

function render() {
  showPetOffer();
  for (const button of root.querySelectorAll("nav button")) {
    button.setAttribute("aria-current", button.dataset.section === view.section ? "page" : "false");
  }
  const main = root.querySelector("#view");
  main.dataset.section = view.section;
  replaceContent(main, ...sectionContent());
}

// Section id -> {container, refresh, ...}: what its mount returned.
const kept = new Map();
const hooks = {
  notify,
  fail: showError,
  // A text of the page's own that says what to do, shown as the page's error as it is.
  alert: (text) => messages.fail(String(text)),
  clearMessages,
  act,
  go: (section) => go(section),
  snapshot: () => view.snapshot,
  activePet: () => view.snapshot?.settings?.activeId,
  asked: () => view.asked,
  // The core tells the open window of a change; a page not told (it is not open) reads it itself.
  readState: async () => {
    view.snapshot = await invoke("get_state");
    return view.snapshot;
  },
};

function sectionContent() {
  const section = sectionOf(view.section);
  let part = kept.get(section.id);
  if (part) {
    part.refresh?.();
  } else {
    const container = el("div", { id: `${section.id}-section` });
    part = { container, ...section.mount(container, hooks) };
    kept.set(section.id, part);
  }
  const title = section.title === undefined ? `main.nav.${section.id}` : section.title;
  // A section leaves out what it does not show as null.
  return [title === null ? null : el("h2", {}, t(title)), part.container];
}

// Hands `event` to the section in view when that section answers it; says whether it did.
function toShownSection(event, payload) {
  const handle = sectionOf(view.section)?.events?.[event];
  const part = kept.get(view.section);
  if (!handle || !part) return false;
  handle(part, payload);
  return true;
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

function navButton(section) {
  return el("button", { dataset: { section }, onclick: () => act(() => go(section)) }, t(`main.nav.${section}`));
}

function layout() {
  const nav = el("nav", {}, ...SECTIONS.map((section) => navButton(section.id)));
  const showPet = el(
    "button",
    { id: "show-pet", className: "primary", hidden: true, onclick: () => act(() => invoke("show_pet")) },
    t("main.showPet"),
  );
  const brand = el("div", { className: "brand" }, el("img", { src: "/assets/icon.png", alt: "", width: 28, height: 28 }), el("span", {}, t("app.name")));
  return el(
    "div",
    { id: "quimbly" },
    el("aside", { className: "sidebar" }, brand, nav, showPet),
    el("main", { id: "view" }),
    el("p", { id: "notice", role: "status" }),
    el("p", { id: "error", role: "alert" }),
  );
}

// Where the window's events lead.
const events = {
  "library-changed": (snapshot) => {
    view.snapshot = snapshot;
    showPetOffer();
    // A section says itself what a change of the pets does to it.
    if (!toShownSection("library-changed", snapshot)) render();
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
  // A delivery the inbox refused: the window was opened to say why.
  "draft-failed": (text) => showError(String(text ?? "")),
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
  const settings = kept.get("settings");
  if (section === "tools" && view.section === "settings" && settings) return follow(() => settings.arrived());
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
  const answered = new Set(SECTIONS.flatMap((section) => Object.keys(section.events ?? {})));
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

// Builds the page inside `container` and tells the core it is ready, which then sends the events that
// waited for the page. The window is on the screen from the start (its placeholder, then the skeleton
// quimbly.html draws before any script runs), so nothing waits that the first view does not need: the
// state and the remembered section are asked for together, and the section is remembered again without
// waiting for the answer.
async function start(container) {
  await Promise.all([loadTexts(), ...SECTIONS.map((section) => linkStyles(section.styles))]);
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
