// End to end in a real browser: the Quimbly window as a user meets it, on `quimbly --headless` with a
// fresh home folder.
//  - The skeleton shows before the page's script has run; the side bar keeps its place whatever the
//    section; a notice lies over the section instead of pushing it down.
//  - The home cards show the real figures: today's to-dos (with their titles), the memory, the focus
//    streak and the chats, each read from the core.
//  - With no pet left, the pet library offers the sample pet back, and it comes back active and shown.
//  - A shortcut is recorded by pressing it (a key without a modifier is refused, Escape keeps the one
//    there), saved as the core prints it; the core refuses an unknown key name even with the companion
//    off. "Translate into" offers the languages by name and saves the name a model reads.
//  - The week of focus has a label for every day and its minutes.
//  - With nothing learned, the version in use offers no "Go back" to itself.
//  - While the pet is hidden the side bar offers "Show the pet", which shows it.
//  - A shortcut whose key another program holds says so under its field.
//
// Usage: node quimbly_window.test.mjs <path to quimbly>
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { fail, withQuimbly } from "./harness.mjs";

const locales = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "apps", "shared", "locales");
const en = JSON.parse(readFileSync(join(locales, "en.json"), "utf8"));
const fill = (text, params) => text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
const expect = (what, got, wanted) => {
  if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(wanted)}`);
};

await withQuimbly({ windows: ["quimbly"] }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });
  const invoke = (command, args = {}) =>
    page.evaluate(async ([command, args]) => (await import("/assets/bridge.js")).invoke(command, args), [command, args]);
  const box = (selector) => page.$eval(selector, (node) => {
    const { x, y, width, height } = node.getBoundingClientRect();
    return { x, y, width, height };
  });

  // ---- The skeleton: drawn by the page itself, before its script runs ----
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/assets/quimbly.js", async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(app.bridge.windows.quimbly, { waitUntil: "commit" });
  await waitFor("#page.skeleton .sidebar");
  // As the browser draws it: with its style sheets, which hold up the first paint anyway.
  await page.waitForFunction(() => [...document.querySelectorAll("link[rel=stylesheet]")].every((link) => link.sheet), null, { timeout: 20000 });
  const sidebar = await box("#page.skeleton .sidebar");
  if (sidebar.width < 150 || sidebar.height < 700) fail(`the skeleton's side bar is ${JSON.stringify(sidebar)}`);
  release();
  await waitFor("body[data-ready=true]");
  await page.unroute("**/assets/quimbly.js");

  // ---- The home cards read the core's figures ----
  const now = new Date();
  const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-${String(now.getDate()).padStart(2, "0")}`;
  await invoke("todo_add", { fields: { title: "Water the plants", day: today, time: null, repeat: null } });
  await invoke("todo_add", { fields: { title: "Call the bakery", day: today, time: null, repeat: null } });
  await invoke("todo_add", { fields: { title: "Someday: learn the cello", day: null, time: null, repeat: null } });
  await page.reload();
  await waitFor('body[data-ready=true] #view[data-section="home"]');
  const figures = async () => page.$$eval("article.card", (cards) =>
    Object.fromEntries(cards.map((card) => [card.dataset.card, { state: card.dataset.state, figure: card.querySelector(".figure")?.textContent ?? null, label: card.querySelector(".figure-label")?.textContent ?? null, titles: [...card.querySelectorAll("li")].map((li) => li.textContent) }])));
  await page.waitForFunction(() => [...document.querySelectorAll("article.card")].every((card) => card.dataset.state !== "loading"), null, { timeout: 20000 });
  const cards = await figures();
  expect("the cards", Object.keys(cards), ["memory", "today", "focus", "chats", "usage"]);
  const todos = (await invoke("todo_list")).filter((todo) => todo.group === "today");
  expect("today's card", cards.today, { state: "ready", figure: String(todos.length), label: en["main.card.todosToday"], titles: todos.map((todo) => todo.title).slice(0, 3) });
  if (todos.length !== 2) fail(`the core lists ${todos.length} to-dos for today`);
  const focus = await invoke("focus_state");
  expect("the focus card's figure", cards.focus.figure, String(focus.streak));
  const topics = await invoke("chat_topics", { query: "" });
  expect("the chats card's figure", cards.chats.figure, String(topics.length));
  if (cards.memory.state === "ready") {
    const memory = await invoke("memory_view");
    expect("the memory card's figure", cards.memory.figure, String(memory.user.entries.length + memory.notes.entries.length));
  }
  if ((await page.textContent("#view")).includes("Not here yet")) fail("a home card still says its part is not here");
  // A card leads to its section.
  await page.click('article.card[data-card="today"] button.go');
  await waitFor('#view[data-section="todo"]');

  // ---- The side bar stays put; a notice does not push the section down ----
  const navPlaces = [];
  for (const section of ["home", "pet", "settings", "focus"]) {
    await page.click(`nav button[data-section="${section}"]`);
    await waitFor(`#view[data-section="${section}"]`);
    navPlaces.push(JSON.stringify(await page.$$eval("nav button", (buttons) => buttons.map((button) => {
      const { x, y, width } = button.getBoundingClientRect();
      return [x, y, width];
    }))));
  }
  if (new Set(navPlaces).size !== 1) fail(`the side bar moved between sections: ${navPlaces.join(" / ")}`);
  const titleBefore = await box("#view > h2");
  await page.evaluate(() => { document.querySelector("#notice").textContent = "A notice of some length, as the page gives them."; });
  const titleAfter = await box("#view > h2");
  expect("the section's title with a notice shown", titleAfter, titleBefore);
  await page.evaluate(() => { document.querySelector("#notice").textContent = ""; });

  // ---- The week of focus: every day labelled with its weekday and its minutes ----
  // The section draws its week once the focus state has come: waited for, so that a loaded machine
  // reads the chart drawn.
  await page.waitForFunction(() => document.querySelectorAll("#focus-section .focus-week .day").length > 0, null, { timeout: 20000 });
  const week = await page.$$eval("#focus-section .focus-week .day", (days) => days.map((day) => ({
    weekday: day.querySelector(".weekday")?.textContent ?? "",
    minutes: day.querySelector(".minutes")?.textContent ?? "",
    date: day.querySelector(".name")?.textContent ?? "",
  })));
  expect("the days of the week chart", week.length, 7);
  const snapshotWeek = (await invoke("focus_state")).week;
  week.forEach((day, index) => {
    const wanted = new Date(`${snapshotWeek[index].day}T12:00:00`).toLocaleDateString("en", { weekday: "short" });
    expect(`day ${index}'s weekday`, day.weekday, wanted);
    expect(`day ${index}'s minutes`, day.minutes, fill(en["focus.weekMinutes"], { minutes: snapshotWeek[index].minutes }));
    if (!/^\d\d\/\d\d$/.test(day.date)) fail(`day ${index}'s date reads ${day.date}`);
  });
  const weekTitle = await page.textContent("#focus-section .focus-week .week-title");
  expect("the week's title", weekTitle, fill(en["focus.weekLabel"], { minutes: (await invoke("focus_state")).weekMinutes }));

  // ---- Shortcuts: recorded by pressing them ----
  await page.click('nav button[data-section="settings"]');
  await waitFor('#companion-settings[data-state="ready"]');
  const panel = '[data-field="panelShortcut"]';
  const caps = () => page.$$eval(`${panel} kbd`, (keys) => keys.map((key) => key.textContent));
  expect("the panel shortcut's keys", await caps(), ["Control", "Shift", "1"]);
  await page.click(`${panel} .keys`);
  await waitFor(`${panel}[data-state="recording"]`);
  await page.keyboard.press("Enter"); // no modifier: refused, still recording
  expect("a key without a modifier", await page.textContent(`${panel} .keys`), en["companion.shortcut.needsModifier"]);
  await page.keyboard.press("Escape"); // gives up: the one there stays
  await waitFor(`${panel}[data-state="idle"]`);
  expect("the keys after Escape", await caps(), ["Control", "Shift", "1"]);
  await page.click(`${panel} .keys`);
  await page.keyboard.down("Control");
  await page.keyboard.down("Alt");
  await page.waitForFunction((panel) => [...document.querySelectorAll(`${panel} kbd`)].map((key) => key.textContent).join("+") === "Control+Alt+…", panel, { timeout: 20000 });
  await page.keyboard.press("KeyK");
  await page.keyboard.up("Alt");
  await page.keyboard.up("Control");
  await waitFor(`${panel}[data-state="idle"]`);
  expect("the recorded keys", await caps(), ["Control", "Alt", "K"]);
  // An optional shortcut can be emptied; a required one offers no way to.
  if (await page.$(`${panel} .clear`)) fail("the panel shortcut can be emptied");
  if (!(await page.$('[data-field="chatShortcut"] .clear'))) fail("the chat shortcut offers no way to empty it");

  // "Translate into": the languages by their names, kept by the name a model reads.
  const offered = await page.$$eval('[data-field="translationTarget"] option', (options) => options.map((option) => [option.value, option.textContent]));
  expect("the translation languages", offered, [
    ["auto", en["companion.translationAuto"]],
    ["Simplified Chinese", en["companion.language.zh"]],
    ["English", en["companion.language.en"]],
    ["Traditional Chinese", en["companion.language.zh-TW"]],
    ["Japanese", en["companion.language.ja"]],
    ["Korean", en["companion.language.ko"]],
  ]);
  await page.selectOption('[data-field="translationTarget"]', "Japanese");
  await page.click("#save-companion");
  await waitFor('#companion-settings[data-state="saved"]');
  const saved = await invoke("companion_settings");
  expect("the saved shortcut and translation language", [saved.panelShortcut, saved.translationTarget], ["Control+Alt+K", "Japanese"]);

  // The core refuses a key it does not know, with the companion off, and the page shows it by its field
  // (a text the recorder cannot make, set as another page or an older settings file could have it).
  expect("the companion is off", saved.enabled, false);
  await page.$eval(panel, (field) => { field.value = "Hyper+Banana"; });
  await page.click("#save-companion");
  await waitFor('#companion-settings[data-state="refused"]');
  expect("the refusal beside the shortcut", await page.textContent('#companion-settings .field-error[data-for="panelShortcut"]'), en["host.panelKeyBad"]);
  expect("the refusal beside Save", await page.textContent('#companion-settings .field-error[data-for="save"]'), en["host.panelKeyBad"]);
  expect("the shortcut kept", (await invoke("companion_settings")).panelShortcut, "Control+Alt+K");

  // ---- The last pet: the sample pet offered back ----
  for (const pet of (await invoke("get_state")).pets) await invoke("remove_pet", { id: pet.id });
  await page.click('nav button[data-section="home"]');
  await page.click('nav button[data-section="pet"]');
  await page.waitForFunction(() => document.querySelector("#add-example") !== null, null, { timeout: 20000 });
  expect("the empty library", await page.textContent("#view .no-pets .empty"), en["main.pets.emptyExample"]);
  await page.click("#add-example");
  await waitFor("li.pet.active");
  // The page shows the pet again and then says so: its notice ends the add-back.
  await page.waitForFunction(() => document.querySelector("#notice")?.textContent !== "", null, { timeout: 20000 });
  const state = await invoke("get_state");
  if (state.pets.length !== 1 || state.settings.activeId !== state.pets[0].id) fail(`after adding the sample pet back: ${JSON.stringify(state.settings.activeId)} of ${state.pets.map((pet) => pet.id)}`);
  // Removing the last pet put it out of sight; the one added back is shown again.
  expect("the pet shown again", state.settings.visible, true);
  expect("the notice", await page.textContent("#notice"), fill(en["main.pets.exampleBack"], { name: state.pets[0].displayName }));

  // Nothing learned yet: revision 0 is in use, and the start offers no going back to itself.
  const versions = `li.pet[data-pet-id="${state.pets[0].id}"] .versions`;
  await page.click(`${versions} > summary`);
  await waitFor(`${versions} li.version[data-version="0"]`);
  expect("the versions' hint", await page.textContent(`${versions} .hint`), en["main.teaching.versions.nothingEarlier"]);
  expect("the start, in use", await page.textContent(`${versions} li.version[data-version="0"] .badge.in-use`), en["main.teaching.versions.inUse"]);
  if (await page.$(`${versions} button.revert`)) fail("the version in use offers to go back to itself");

  // ---- A hidden pet: the side bar offers it back ----
  const petOffered = () => page.$eval("#show-pet", (button) => button.checkVisibility());
  expect("'Show the pet' with the pet shown", await petOffered(), false);
  await invoke("hide_pet");
  await page.waitForFunction(() => document.querySelector("#show-pet")?.checkVisibility(), null, { timeout: 20000 });
  expect("the offer's text", await page.textContent("#show-pet"), en["main.showPet"]);
  await page.click("#show-pet");
  await page.waitForFunction(() => !document.querySelector("#show-pet")?.checkVisibility(), null, { timeout: 20000 });
  expect("the pet shown again from the window", (await invoke("get_state")).settings.visible, true);

  // ---- A shortcut's key another program holds: said under its field, the others say nothing ----
  expect("the keys held elsewhere (none on this desktop)", await invoke("shortcuts_held"), []);
  // The desktop here holds no key for another program: the core's answer is played as a desktop where a
  // clipboard manager holds the clipboard's.
  await page.route("**/ipc/invoke", async (route) => {
    if (JSON.parse(route.request().postData()).command !== "shortcuts_held") return route.continue();
    await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: [{ keys: "Control+Shift+2", action: "clipboard" }] }) });
  });
  await page.reload();
  await waitFor("body[data-ready=true]");
  await page.click('nav button[data-section="settings"]');
  await waitFor('#companion-settings[data-state="ready"]');
  const heldLines = await page.$$eval("#companion-settings .held", (lines) =>
    lines.filter((line) => line.checkVisibility()).map((line) => [line.dataset.heldFor, line.textContent]));
  expect("the held key's line", heldLines, [["clipboardShortcut", fill(en["companion.shortcutHeld"], { keys: "Control+Shift+2" })]]);
  await page.unroute("**/ipc/invoke");

  if (errors.length) fail(`the page failed: ${errors.join("; ")}`);
  console.log("ok: the Quimbly window showed its skeleton, real figures, a steady side bar, recorded shortcuts, named languages, a labelled week, the sample pet back and a hidden pet offered back");
});
