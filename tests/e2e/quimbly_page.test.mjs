// End to end in a real browser: start `quimbly` on a fresh home folder with its stand-in file dialog
// scripted to choose a pet package, open the Quimbly window's page in headless Chromium, import the
// package through the page, see the pet listed with its thumbnail, make pets active, and see the page
// come back to the section it showed after it is built anew.
//
// Usage: node quimbly_page.test.mjs <path to quimbly>
import { copyFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { fail, withQuimbly } from "./harness.mjs";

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
  // Home first: every card says plainly that its part is not there yet, in the page's language.
  await waitFor('#view[data-section="home"]');
  const cards = await page.$$eval("article.card", (nodes) => nodes.map((node) => node.dataset.card));
  if (cards.join() !== "memory,today,focus,chats,usage") fail(`unexpected home cards: ${cards}`);
  const cardText = await page.textContent('article.card[data-card="today"] .not-yet');
  if (!cardText.includes("Not here yet")) fail(`the card does not say it is missing: ${cardText}`);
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

  // Built anew, the page comes back to the pet library.
  await page.reload();
  await waitFor("body[data-ready=true]");
  await waitFor('#view[data-section="pet"] li.pet.active[data-pet-id="tangerine"]');

  // And to another section when that was the last one shown.
  await page.click('nav button[data-section="focus"]');
  await waitFor('#view[data-section="focus"]');
  const focusText = await page.textContent("#view");
  if (focusText.includes("null") || !/not here yet/i.test(focusText)) fail(`the focus section reads: ${focusText}`);
  await page.waitForFunction(
    async () => (await (await import("/assets/bridge.js")).invoke("quimbly_last_block")) === "focus",
    null,
    { timeout: 20000, polling: 100 },
  );
  await page.reload();
  await waitFor("body[data-ready=true]");
  await waitFor('#view[data-section="focus"]');

  if (errors.length) fail(`the page failed: ${errors.join("; ")}`);
  if (missing.length) fail(`the page asked for what does not exist: ${missing.join(", ")}`);
  console.log("ok: the Quimbly page imported a pet, listed it with its thumbnail, made it active and came back");
});
