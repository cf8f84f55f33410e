// End to end in a real browser: the pages' texts come from the locale tables the program packs, in the
// language the companion settings choose. A text missing in that language is looked up along the
// language's fallback chain (the registry's "fallback" list, then its default language) and shows as its
// key when no table of the chain has it; placeholders are filled. The tables are served as packed, less
// the keys a case takes out of them on their way to the page.
//
// Usage: node page_texts.test.mjs <path to quimbly>
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { fail, withQuimbly } from "./harness.mjs";

const locales = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "apps", "shared", "locales");
const table = (id) => JSON.parse(readFileSync(join(locales, `${id}.json`), "utf8"));
const registry = JSON.parse(readFileSync(join(locales, "registry.json"), "utf8"));

// The home button's text, taken out of some tables on its way to the page.
const KEY = "main.nav.home";
const CASES = [
  { language: "en", drop: [], shows: table("en")[KEY] },
  { language: "zh-TW", drop: ["zh-TW"], shows: table("zh")[KEY] }, // zh-TW, zh, en
  { language: "ja", drop: ["ja", "en"], shows: table("zh")[KEY] }, // ja, en, zh
  { language: "zh", drop: ["zh"], shows: KEY }, // zh only: the key itself
];

await withQuimbly({ windows: ["quimbly"] }, async (app) => {
  const browser = await app.launchBrowser();
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));

  let dropped = [];
  await page.route(/\/locales\/[^/]+\.json$/, async (route) => {
    const id = new URL(route.request().url()).pathname.split("/").pop().replace(/\.json$/, "");
    const response = await route.fetch();
    if (!dropped.includes(id)) return route.fulfill({ response });
    const texts = await response.json();
    delete texts[KEY];
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(texts) });
  });

  await page.goto(app.bridge.windows.quimbly);
  await page.waitForSelector("body[data-ready=true]", { timeout: 20000 });
  for (const { language, drop, shows } of CASES) {
    await page.evaluate(async (language) => {
      const { invoke } = await import("/assets/bridge.js");
      const current = await invoke("companion_settings");
      await invoke("save_companion", { settings: { ...current, language } });
    }, language);
    dropped = drop;
    await page.reload();
    await page.waitForSelector('body[data-ready=true] #view[data-section="home"]', { timeout: 20000 });

    const home = await page.textContent('nav button[data-section="home"]');
    if (home !== shows) fail(`in ${language} without the key in ${drop.join(", ") || "no table"}, home reads "${home}", not "${shows}"`);
    // A placeholder filled: the number of pets in the library.
    const pets = (await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("get_state"))).pets.length;
    const count = await page.textContent("#pet-count");
    const wanted = table(language)["main.home.pets"].replace("{count}", String(pets));
    if (count !== wanted) fail(`in ${language} the pet count reads "${count}", not "${wanted}"`);
    const lang = await page.evaluate(() => document.documentElement.lang);
    const htmlLang = registry.locales.find((locale) => locale.id === language).htmlLang;
    if (lang !== htmlLang) fail(`in ${language} the document's language is ${lang}, not ${htmlLang}`);
  }

  // The language choice offers "system" and the languages the program packs, in the registry's order.
  await page.click('nav button[data-section="settings"]');
  await page.waitForSelector('#companion-settings[data-state="ready"]', { timeout: 20000 });
  const offered = await page.$$eval('[data-field="language"] option', (options) => options.map((option) => option.value));
  const packed = ["system", ...registry.locales.map((locale) => locale.id)];
  if (offered.join() !== packed.join()) fail(`the language choice offers ${offered}, not ${packed}`);

  if (errors.length) fail(`the page failed: ${errors.join("; ")}`);
  console.log("ok: the pages' texts follow the language's fallback chain and fill their placeholders");
});
