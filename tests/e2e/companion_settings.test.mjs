// End to end in a real browser: start `quimbly` headless on a fresh home folder, inside a D-Bus session
// of its own with an unlocked keyring (so keys go to a real Secret Service that dies with the test), with
// the stand-in brain beside it. On the Quimbly window's companion settings page: add a backup model with
// a key typed into a password field and save; see a validation message beside the field it is about and
// beside Save; see a refused search key beside the search key field. Saving with the companion on and no
// model set up says why beside Save, in view where the user clicked, and Save stays where it was on the
// screen; the web search's fields show only for a chosen service. Then the keys must be in the keyring and nowhere
// else (the data directory with the brain log, the program's output, every answer, the page), and no
// one-shot brain may be left running.
//
// Usage: node companion_settings.test.mjs <path to quimbly>
import { fail, filesHolding, withQuimbly } from "./harness.mjs";

const BACKUP_KEY = "sk-e2e-backup-7Hq2Lm9Zp4Xc";
const SEARCH_KEY = "tvly-e2e-search-R8nW3kD6sYb";

const options = {
  windows: ["quimbly"],
  keyring: true,
  // Every brain of this run answers the search test with the code "auth"; model tests pass.
  env: { COMPANION_BRAIN_SCENARIO: JSON.stringify({ search_test: [{ error: { code: 1, message: "auth" } }] }) },
};

await withQuimbly(options, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  const answers = [];
  page.on("response", async (response) => {
    if (response.url().includes("/ipc/")) answers.push(await response.text().catch(() => ""));
  });
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });
  // Every text comes from the tables: no key shows as itself, nothing shows as "null".
  async function checkTexts(when) {
    const shown = await page.evaluate(() => {
      const nodes = [...document.querySelectorAll("#view label, #view legend, #view h2, #view h3, #view h4, #view p, #view option, #view button")];
      const placeholders = [...document.querySelectorAll("#view input[placeholder]")].map((input) => input.placeholder);
      return [...nodes.map((node) => node.textContent), ...placeholders];
    });
    const raw = shown.filter((text) => /\b(companion|main|error|host)\.[A-Za-z]/.test(text) || /\bnull\b/.test(text));
    if (raw.length) fail(`${when}, texts missing from the tables: ${raw.join(" | ").slice(0, 300)}`);
  }
  const errorAt = (name) => page.textContent(`#companion-settings .field-error[data-for="${name}"]`);
  // Saves with the pointer on Save, and waits with `answered`: Save must stay where it is on the screen
  // while a refusal shows at a field far above it, or the one before goes. The view's own scroll
  // anchoring is taken away, as in an engine without it, so that the page's keeping is what is tested.
  await page.addStyleTag({ content: "#view { overflow-anchor: none !important; }" });
  const saveTop = () => page.$eval("#save-companion", (node) => Math.round(node.getBoundingClientRect().top));
  async function saveAt(answered) {
    await page.locator("#save-companion").scrollIntoViewIfNeeded();
    const before = await saveTop();
    await page.click("#save-companion");
    await answered();
    if ((await saveTop()) !== before) fail(`Save moved from ${before} to ${await saveTop()} px when the answer showed`);
  }

  await page.goto(app.bridge.windows.quimbly);
  await waitFor("body[data-ready=true]");
  await page.click('nav button[data-section="settings"]');
  await waitFor('#companion-settings[data-state="ready"]');
  // No main model before one is set up: where to set one up instead.
  const mainModel = await page.textContent("#companion-main-model");
  if (mainModel !== "No main model yet. Set one up and test it in model set-up.") fail(`the main model reads: ${mainModel}`);

  // Switched on without a model: refused, and the reason stands beside Save, on the screen the user
  // clicked it on, as well as at the main model far above.
  await page.setViewportSize({ width: 1000, height: 800 });
  await page.check('[data-field="enabled"]');
  await saveAt(() => waitFor('#companion-settings[data-state="refused"]'));
  const besideSave = await errorAt("save");
  if (besideSave !== "This model needs a key. Save a key and test the model first") fail(`beside Save: ${besideSave}`);
  if ((await errorAt("mainModel")) !== besideSave) fail(`at the main model: ${await errorAt("mainModel")}`);
  const inView = await page.$eval('#companion-settings .field-error[data-for="save"]', (node) => {
    const box = node.getBoundingClientRect();
    const save = document.querySelector("#save-companion").getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= window.innerHeight && box.top - save.bottom < 40;
  });
  if (!inView) fail("the refusal is not in view under Save");
  const stored = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("companion_settings"));
  if (stored.enabled !== false) fail("the companion was switched on without a model");
  await page.uncheck('[data-field="enabled"]');

  // The web search's fields follow the service: none without one, the address only for SearXNG.
  const searchShown = () =>
    page.$$eval('[data-field^="search."], [data-field="followSearch"], [data-field="searchDailyLimit"]', (nodes) =>
      nodes.filter((node) => node.checkVisibility()).map((node) => node.dataset.field),
    );
  for (const [provider, wanted] of [
    ["", ["search.provider"]],
    ["tavily", ["search.provider", "search.key", "followSearch", "searchDailyLimit"]],
    ["searxng", ["search.provider", "search.baseUrl", "search.key", "followSearch", "searchDailyLimit"]],
    ["", ["search.provider"]],
  ]) {
    await page.selectOption('[data-field="search.provider"]', provider);
    const shown = await searchShown();
    if (JSON.stringify(shown) !== JSON.stringify(wanted)) fail(`with "${provider}" the search shows ${JSON.stringify(shown)}`);
  }

  // A backup model with its key, typed into a password field.
  await page.click("#add-backup");
  await waitFor('fieldset.backup[data-backup="1"]');
  await page.fill('[data-field="backup1.service"]', "deepseek");
  await page.fill('[data-field="backup1.baseUrl"]', "https://api.deepseek.com");
  await page.fill('[data-field="backup1.model"]', "deepseek-chat");
  const keyType = await page.getAttribute('[data-field="backup1.key"]', "type");
  if (keyType !== "password") fail(`the key field is a ${keyType} field`);
  await page.fill('[data-field="backup1.key"]', BACKUP_KEY);
  await page.click("#save-companion");
  await waitFor('#companion-settings[data-state="saved"]');
  const saved = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("companion_settings"));
  const reference = saved.fallbacks?.[0]?.credentialRef ?? "";
  if (!reference.startsWith("deepseek-")) fail(`the backup key has no version: ${JSON.stringify(saved.fallbacks)}`);
  if ((await page.inputValue('[data-field="backup1.key"]')) !== "") fail("the key stays in the page after saving");
  await checkTexts("with a backup model");

  // A validation message beside its field.
  await page.fill('[data-field="backup1.model"]', "  ");
  await saveAt(() => waitFor('#companion-settings[data-state="refused"]'));
  const nameError = await errorAt("backup1.model");
  if (nameError !== "Please enter the backup model name") fail(`the model field says: ${nameError}`);
  if ((await errorAt("save")) !== nameError) fail(`beside Save: ${await errorAt("save")}`);

  // A search key the service refuses: its message beside the search key, and nothing saved.
  await page.fill('[data-field="backup1.model"]', "deepseek-chat");
  await page.selectOption('[data-field="search.provider"]', "tavily");
  await page.fill('[data-field="search.key"]', SEARCH_KEY);
  await saveAt(() =>
    page.waitForFunction(() => document.querySelector('#companion-settings .field-error[data-for="search.key"]')?.textContent !== "", null, {
      timeout: 20000,
    }),
  );
  const searchError = await errorAt("search.key");
  if (searchError !== "The key test failed: The key was refused. Check it and try again") {
    fail(`the search key field says: ${searchError}`);
  }
  await checkTexts("with a refused search key");
  const after = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("companion_settings"));
  if (after.search !== null) fail(`a refused search service was saved: ${JSON.stringify(after.search)}`);

  // No one-shot brain left running.
  await app.until("no brain left running", () => !app.processes().some((p) => p.comm === "companion-brain"), 10000);

  // The keys: nowhere but in the keyring.
  const data = app.data;
  if (filesHolding(data, reference).length === 0) fail(`the saved key reference is in no file under ${data}`);
  const pageText = await page.evaluate(() => document.documentElement.outerHTML);
  for (const key of [BACKUP_KEY, SEARCH_KEY]) {
    const places = [
      ...filesHolding(data, key),
      ...(app.output.includes(key) ? ["the program's output"] : []),
      ...answers.filter((answer) => answer.includes(key)).map((answer) => `an answer: ${answer.slice(0, 80)}`),
      ...(pageText.includes(key) ? ["the page"] : []),
    ];
    if (places.length) fail(`the key ${key.slice(0, 8)}… leaked into ${places.join(", ")}`);
  }

  if (errors.length) fail(`the page failed: ${errors.join("; ")}`);
  console.log("ok: the companion settings page saved a backup key, showed messages by their fields, leaked no key");
});
