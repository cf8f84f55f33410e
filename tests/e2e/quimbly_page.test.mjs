// End to end in a real browser: start `quimbly` on a fresh home folder with its stand-in file dialog
// scripted to choose a pet package, open the Quimbly window's page in headless Chromium, import the
// package through the page, see the pet listed with its thumbnail, make pets active, rename one in the
// window's own dialog, edit the active pet's personality, see the page come back to the section it
// showed after it is built anew, use the settings' Tips block, and remove a pet and a document, each
// after a question in the window's own dialog.
//
// Usage: node quimbly_page.test.mjs <path to quimbly>
import { copyFileSync, existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { ASKING, fail, windowAsks, withQuimbly } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));

const options = {
  windows: ["quimbly"],
  prepare(app) {
    const packageFile = join(app.folder("files"), "Tangerine.zip");
    copyFileSync(join(here, "..", "fixtures", "packages", "good.zip"), packageFile);
    // The user's one answer: the package file.
    app.env.QUIMBLY_SIM_DIALOG_ANSWERS = JSON.stringify([packageFile]);
  },
};

await withQuimbly(options, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  const missing = [];
  page.on("response", (response) => {
    if (response.status() === 404) missing.push(response.url());
  });
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });

  await page.goto(app.bridge.windows.quimbly);
  await waitFor("body[data-ready=true]");
  // Home first: every card shows its part's figure, in the page's language (nothing planned yet today).
  await waitFor('#view[data-section="home"]');
  const cards = await page.$$eval("article.card", (nodes) => nodes.map((node) => node.dataset.card));
  if (cards.join() !== "memory,today,focus,chats,usage") fail(`unexpected home cards: ${cards}`);
  await waitFor('article.card[data-card="today"][data-state="ready"]');
  const cardText = await page.textContent('article.card[data-card="today"]');
  if (cardText !== "Today0to-dos for todayOpen the to-dos") fail(`the today card reads: ${cardText}`);
  // The usage card reads the companion's usage: nothing used yet on a fresh home.
  await page.waitForFunction(() => document.querySelector("#usage-month")?.textContent === "This month: 0 tokens", null, {
    timeout: 20000,
  });
  const today = await page.textContent("#usage-today");
  if (today !== "Today: 0 tokens") fail(`the usage card reads: ${today}`);

  // The pet library: import through the file dialog.
  await page.click('nav button[data-section="pet"]');
  await waitFor('#view[data-section="pet"]');
  await page.click("#import-pet");
  await waitFor('li.pet[data-pet-id="tangerine"] img.thumb[data-loaded=true]');
  const name = await page.textContent('li.pet[data-pet-id="tangerine"] .name');
  if (name !== "Tangerine") fail(`the imported pet is listed as ${name}`);
  const thumb = await page.getAttribute('li.pet[data-pet-id="tangerine"] img.thumb', "src");
  if (!thumb.startsWith("data:image/png;base64,")) fail(`the thumbnail is no picture: ${thumb.slice(0, 40)}`);
  const notice = await page.textContent("#notice");
  if (!notice.includes("Tangerine")) fail(`no word of the import: ${notice}`);

  // Importing made it the active pet; another pet made active, then it again.
  await waitFor('li.pet.active[data-pet-id="tangerine"]');
  const others = await page.$$eval("li.pet", (nodes) => nodes.map((node) => node.dataset.petId).filter((id) => id !== "tangerine"));
  if (others.length) {
    await page.click(`li.pet[data-pet-id="${others[0]}"] button.make-active`);
    await waitFor(`li.pet.active[data-pet-id="${others[0]}"]`);
    await page.click('li.pet[data-pet-id="tangerine"] button.make-active');
  }
  await waitFor('li.pet.active[data-pet-id="tangerine"]');
  const settings = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("get_settings"));
  if (settings.activeId !== "tangerine") fail(`the settings name another active pet: ${settings.activeId}`);

  // Renaming asks in the window's own dialog, never the browser's prompt. A name the core refuses keeps
  // the dialog open with the refusal; Escape leaves the name as it was; a good name is saved.
  const asks = windowAsks(page);
  const renameButton = 'li.pet[data-pet-id="tangerine"] button.rename';
  const dialog = ASKING;
  const storedName = async () => (await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("get_state"))).pets.find((pet) => pet.id === "tangerine")?.displayName;
  await page.click(renameButton);
  await waitFor(dialog);
  const asked = await page.$eval(dialog, (node) => [node.querySelector("h3").textContent, node.querySelector("label").textContent, node.querySelector("input").value, document.activeElement === node.querySelector("input")]);
  if (JSON.stringify(asked) !== JSON.stringify(["Rename the pet", "New name for Tangerine", "Tangerine", true])) fail(`the rename dialog asks ${JSON.stringify(asked)}`);
  for (const [typed, refusal] of [["   ", "A name needs 1 to 40 characters"], ["x".repeat(41), "A name needs 1 to 40 characters"]]) {
    await page.fill(`${dialog} input`, typed);
    await page.click(`${dialog} button[type=submit]`);
    await page.waitForFunction((text) => document.querySelector("dialog.asking[open] .field-error")?.textContent === text, refusal, { timeout: 20000 });
    if ((await page.getAttribute(`${dialog} input`, "aria-invalid")) !== "true") fail(`a refused name (${typed.length} characters) is not marked`);
  }
  await page.keyboard.press("Escape");
  await page.waitForSelector("dialog.asking", { state: "detached", timeout: 20000 });
  if ((await storedName()) !== "Tangerine") fail(`a cancelled rename changed the name to ${await storedName()}`);
  await page.click(renameButton);
  await waitFor(dialog);
  if ((await page.textContent(`${dialog} .field-error`)) !== "") fail("a new rename starts with the refusal of the one before");
  await page.fill(`${dialog} input`, "  Clementine ");
  await page.keyboard.press("Enter");
  await page.waitForSelector("dialog.asking", { state: "detached", timeout: 20000 });
  await page.waitForSelector('li.pet[data-pet-id="tangerine"] .name:text-is("Clementine")', { timeout: 20000 });
  if ((await storedName()) !== "Clementine") fail(`the renamed pet is stored as ${await storedName()}`);
  asks.check();

  // The active pet's personality, and no other pet's: the built-in one first, marked as such.
  const editor = 'li.pet.active[data-pet-id="tangerine"] section.persona';
  await waitFor(`${editor}[data-state="ready"][data-pet-id="tangerine"]`);
  if (await page.$("li.pet:not(.active) section.persona")) fail("a pet that is not active has a personality editor");
  const view = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("get_persona"));
  if (!view.defaultText.startsWith("A fixture pet drawn by make-fixtures.\n")) fail(`the default personality: ${view.defaultText.slice(0, 80)}`);
  if ((await page.inputValue("#persona-text")) !== view.defaultText) fail("the editor does not show the personality in use");
  if (await page.isHidden("#persona-default")) fail("the built-in personality is not marked as such");

  // Characters count as the core counts them: an emoji is one, a combining mark is one.
  const personas = join(app.data, "brain", "shared-v1", "personas.json");
  const saved = () => (existsSync(personas) ? JSON.parse(readFileSync(personas, "utf8")) : null);
  const texts = [
    { text: "Tangy 🍊 café", count: 13, canSave: true }, // "e" and a combining accent
    { text: "🍊".repeat(1500), count: 1500, canSave: true },
    { text: "e\u0301".repeat(750) + "🍊", count: 1501, canSave: false },
  ];
  for (const { text, count, canSave } of texts) {
    await page.fill("#persona-text", text.normalize("NFD"));
    const shown = await page.textContent("#persona-count");
    if (shown !== `${count} / 1500`) fail(`${JSON.stringify(text.slice(0, 20))}… counts as "${shown}"`);
    const over = await page.$eval("#persona-count", (node) => node.classList.contains("over"));
    if ((await page.isEnabled("#persona-save")) !== canSave || over === canSave) fail(`${count} characters: save ${canSave ? "refused" : "allowed"}`);
  }
  // Saved: written for this pet, no longer the built-in one.
  await page.fill("#persona-text", "Tangy 🍊 café".normalize("NFD"));
  await page.click("#persona-save");
  await page.waitForFunction(() => document.querySelector("#notice")?.textContent === "The personality is saved.", null, { timeout: 20000 });
  if (saved()?.tangerine !== "Tangy 🍊 café".normalize("NFD")) fail(`personas.json holds ${JSON.stringify(saved())}`);
  if (!(await page.isHidden("#persona-default"))) fail("a saved personality is marked as the built-in one");
  // Reset: the entry goes, the built-in text is back.
  await page.click("#persona-reset");
  await page.waitForFunction(() => document.querySelector("#notice")?.textContent === "The built-in personality is back.", null, { timeout: 20000 });
  if (JSON.stringify(saved()) !== "{}") fail(`after the reset personas.json holds ${JSON.stringify(saved())}`);
  if ((await page.inputValue("#persona-text")) !== view.defaultText) fail("the reset did not bring the built-in personality back");
  await waitFor("#persona-default:not([hidden])");

  // Built anew, the page comes back to the pet library.
  await page.reload();
  await waitFor("body[data-ready=true]");
  await waitFor('#view[data-section="pet"] li.pet.active[data-pet-id="tangerine"]');

  // And to another section when that was the last one shown.
  await page.click('nav button[data-section="focus"]');
  await waitFor('#view[data-section="focus"]');
  const focusText = await page.textContent("#view");
  if (focusText.includes("null") || !(await page.$("#view #focus-section"))) fail(`the focus section reads: ${focusText}`);
  await page.waitForFunction(
    async () => (await (await import("/assets/bridge.js")).invoke("quimbly_last_block")) === "focus",
    null,
    { timeout: 20000, polling: 100 },
  );
  await page.reload();
  await waitFor("body[data-ready=true]");
  await waitFor('#view[data-section="focus"]');

  // The Tips block: every feature's tip in the user's words, with the user's own keys in it. The core
  // tells the Quimbly window of changes only while the window is open, which a headless run does only
  // when asked.
  await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("open_quimbly"));
  await page.click('nav button[data-section="settings"]');
  await waitFor('#tips[data-state="ready"]');
  const tipsFile = join(app.data, "brain", "shared-v1", "tips.json");
  const record = () => JSON.parse(readFileSync(tipsFile, "utf8"));
  const tip = (name) => page.textContent(`#tips li[data-tip="${name}"]`);
  const tipTexts = [
    ["snip", "Press Control+Shift+4 to snip any part of the screen and ask me about it.Got it"],
    ["copy-translate", "Next time, select the text and press Ctrl+C twice. I'll translate it right away.Got it"],
    ["chat-shortcut", "Next time, just press your shortcut to call me.Got it"], // none set
  ];
  for (const [name, shown] of tipTexts) {
    if ((await tip(name)) !== shown) fail(`the ${name} tip reads "${await tip(name)}"`);
  }
  // A shortcut changed in the settings is the one the tips name.
  await page.evaluate(async () => {
    const { invoke } = await import("/assets/bridge.js");
    await invoke("save_companion", { settings: { ...(await invoke("companion_settings")), chatShortcut: "Alt+Space" } });
  });
  await page.waitForSelector('#tips li[data-tip="chat-shortcut"]:has-text("press Alt+Space to call")', { timeout: 20000 });

  // "Got it" marks the tip learned; a feature used elsewhere shows as tried once the core says so.
  await page.click('#tips li[data-tip="snip"] button.got-it');
  await waitFor('#tips li[data-tip="snip"] .state.learned');
  if (!record().learned.includes("snip")) fail(`tips.json after "Got it": ${JSON.stringify(record())}`);
  await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("tips_used", { feature: "web" }));
  await waitFor('#tips li[data-tip="web"] .state.tried');
  // The switch: off and on again, in the file each time.
  for (const off of [true, false]) {
    await page.click("#tips-show");
    await page.waitForFunction((off) => document.querySelector("#tips-show")?.checked === !off && document.querySelector("#tips-list")?.classList.contains("off") === off, off, { timeout: 20000 });
    if (record().off !== off) fail(`the switch left "off" ${record().off} in tips.json`);
  }

  // Taking something away asks in the window's own dialog, which names the action: Cancel and Escape
  // keep the thing, the action takes it. One row a section.
  const invoke = (command, args) => page.evaluate(async ([command, args]) => (await import("/assets/bridge.js")).invoke(command, args), [command, args]);
  const fern = await invoke("import_document", { name: "fern.txt", note: "", data: Buffer.from("Water the fern.").toString("base64"), text: "Water the fern." });
  const documentId = fern?.id ?? (await invoke("list_documents")).find((document) => document.name === "fern.txt")?.id;
  const REMOVALS = [
    {
      section: "pet",
      item: 'li.pet[data-pet-id="tangerine"]',
      asked: ["Pet library", "Remove Clementine? This cannot be undone.", "Remove"],
      held: async () => (await invoke("get_state")).pets.some((pet) => pet.id === "tangerine"),
    },
    {
      section: "library",
      item: `#library-documents li.document[data-id="${documentId}"]`,
      asked: ["Library", "Remove fern.txt from the library? The file itself stays where it is.", "Remove"],
      held: async () => (await invoke("list_documents")).some((document) => document.name === "fern.txt"),
    },
  ];
  for (const { section, item, asked, held } of REMOVALS) {
    await page.click(`nav button[data-section="${section}"]`);
    for (const answer of ["cancel", "escape", "confirm"]) {
      await page.click(`${item} button.remove`, { timeout: 20000 });
      const question = await asks.answer(answer);
      const shown = [question.title, question.text, question.confirm, question.danger];
      if (JSON.stringify(shown) !== JSON.stringify([...asked, true])) fail(`${section}: the question reads ${JSON.stringify(shown)}`);
      if (answer === "confirm") await page.waitForSelector(item, { state: "detached", timeout: 20000 });
      else if (!(await page.$(item))) fail(`${section}: the answer ${answer} took the item off the page`);
      if ((await held()) !== (answer !== "confirm")) fail(`${section}: after ${answer}, the core ${answer === "confirm" ? "still holds" : "lost"} it`);
    }
  }

  if (errors.length) fail(`the page failed: ${errors.join("; ")}`);
  if (missing.length) fail(`the page asked for what does not exist: ${missing.join(", ")}`);
  console.log("ok: the Quimbly page imported a pet, listed it, made it active, renamed it in its own dialog, edited its personality, came back, kept the tips, and asked before removing");
});
