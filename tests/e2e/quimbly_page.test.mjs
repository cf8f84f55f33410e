// End to end in a real browser: start `quimbly` on a fresh home folder with its stand-in file dialog
// scripted to choose a pet package, open the Quimbly window's page in headless Chromium, import the
// package through the page, see the pet listed with its thumbnail, make pets active, and see the page
// come back to the section it showed after it is built anew.
//
// Usage: node quimbly_page.test.mjs <path to quimbly>
import { spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const program = process.argv[2];
if (!program) {
  console.error("usage: node quimbly_page.test.mjs <quimbly>");
  process.exit(2);
}

const here = dirname(fileURLToPath(import.meta.url));
const home = mkdtempSync(join(tmpdir(), "quimbly-e2e-home-"));
const runtime = mkdtempSync(join(tmpdir(), "quimbly-e2e-run-"));
const downloads = mkdtempSync(join(tmpdir(), "quimbly-e2e-files-"));
const packageFile = join(downloads, "Tangerine.zip");
copyFileSync(join(here, "..", "fixtures", "packages", "good.zip"), packageFile);

const env = {
  ...process.env,
  HOME: home,
  XDG_RUNTIME_DIR: runtime,
  LANGUAGE: "en",
  LANG: "en_US.UTF-8",
  // The user's one answer: the package file.
  QUIMBLY_SIM_DIALOG_ANSWERS: JSON.stringify([packageFile]),
};
delete env.XDG_DATA_HOME;
delete env.XDG_CACHE_HOME;
delete env.LC_ALL;
delete env.LC_MESSAGES;

const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "inherit"] });
let stdout = "";
child.stdout.on("data", (chunk) => (stdout += chunk));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function fail(message) {
  throw new Error(message);
}

let browser;
try {
  const bridgePath = join(runtime, "app.quimbly.desktop", "bridge.json");
  const bridge = await until("bridge.json", () =>
    existsSync(bridgePath) ? JSON.parse(readFileSync(bridgePath, "utf8")) : null,
  );
  if (!bridge.windows?.quimbly) fail(`bridge.json has no Quimbly window: ${JSON.stringify(bridge)}`);

  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--lang=en-US",
    ],
  });
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  const missing = [];
  page.on("response", (response) => {
    if (response.status() === 404) missing.push(response.url());
  });
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });

  await page.goto(bridge.windows.quimbly);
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
} finally {
  if (browser) await browser.close();
  child.kill("SIGTERM");
  await new Promise((resolve) => child.once("exit", resolve));
  rmSync(home, { recursive: true, force: true });
  rmSync(runtime, { recursive: true, force: true });
  rmSync(downloads, { recursive: true, force: true });
}
