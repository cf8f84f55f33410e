// End to end in a real browser: start `quimbly` headless on a fresh home folder, inside a D-Bus session
// of its own with an unlocked keyring (so keys go to a real Secret Service that dies with the test), with
// the stand-in brain beside it. On the Quimbly window's companion settings page: add a backup model with
// a key typed into a password field and save; see a validation message beside the field it is about; see
// a refused search key beside the search key field. Then the keys must be in the keyring and nowhere
// else (the data directory with the brain log, the program's output, every answer, the page), and no
// one-shot brain may be left running.
//
// Usage: node companion_settings.test.mjs <path to quimbly>
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, existsSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const program = process.argv[2];
if (!program) {
  console.error("usage: node companion_settings.test.mjs <quimbly>");
  process.exit(2);
}

const BACKUP_KEY = "sk-e2e-backup-7Hq2Lm9Zp4Xc";
const SEARCH_KEY = "tvly-e2e-search-R8nW3kD6sYb";

const home = mkdtempSync(join(tmpdir(), "quimbly-e2e-home-"));
const runtime = mkdtempSync(join(tmpdir(), "quimbly-e2e-run-"));

const env = {
  PATH: process.env.PATH ?? "/usr/bin:/bin",
  HOME: home,
  XDG_RUNTIME_DIR: runtime,
  LANGUAGE: "en",
  LANG: "en_US.UTF-8",
  program,
  // Every brain of this run answers the search test with the code "auth"; model tests pass.
  COMPANION_BRAIN_SCENARIO: JSON.stringify({ search_test: [{ error: { code: 1, message: "auth" } }] }),
};
const script = [
  'cd "$HOME" || exit 77',
  "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77",
  'exec "$program" --headless',
].join("\n");
const child = spawn("dbus-run-session", ["--", "sh", "-c", script], {
  env,
  stdio: ["ignore", "pipe", "pipe"],
  detached: true,
});
let output = "";
child.stdout.on("data", (chunk) => (output += chunk));
child.stderr.on("data", (chunk) => (output += chunk));
let exited = null;
child.once("exit", (code) => (exited = code));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (exited !== null) throw new Error(`the program ended (${exited}) while waiting for ${what}: ${output}`);
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function fail(message) {
  throw new Error(message);
}

// The processes below `root`, with their command names.
function descendants(root) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const [state, parent] = stat.slice(close + 2).split(" ");
      if (state !== "Z") parents.set(Number(name), { parent: Number(parent), comm });
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const below = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, { parent, comm }] of parents) {
      if (below.has(parent) && !below.has(pid)) {
        below.add(pid);
        found.push({ pid, comm });
        grew = true;
      }
    }
  }
  return found;
}

// Every file under `dir` whose bytes hold `text`.
function filesHolding(dir, text) {
  const hits = [];
  if (!existsSync(dir)) return hits;
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    const info = statSync(path);
    if (info.isDirectory()) hits.push(...filesHolding(path, text));
    else if (info.isFile() && readFileSync(path).includes(text)) hits.push(path);
  }
  return hits;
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
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--lang=en-US"],
  });
  const context = await browser.newContext({ locale: "en-US" });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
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

  await page.goto(bridge.windows.quimbly);
  await waitFor("body[data-ready=true]");
  await page.click('nav button[data-section="settings"]');
  await waitFor('#companion-settings[data-state="ready"]');
  const mainModel = await page.textContent("#companion-main-model");
  if (!mainModel.includes("openai")) fail(`the main model is not shown: ${mainModel}`);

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
  await page.click("#save-companion");
  await waitFor('#companion-settings[data-state="refused"]');
  const nameError = await errorAt("backup1.model");
  if (nameError !== "Please enter the backup model name") fail(`the model field says: ${nameError}`);
  if ((await errorAt("form")) !== "") fail(`a field's message shows above the form: ${await errorAt("form")}`);

  // A search key the service refuses: its message beside the search key, and nothing saved.
  await page.fill('[data-field="backup1.model"]', "deepseek-chat");
  await page.selectOption('[data-field="search.provider"]', "tavily");
  await page.fill('[data-field="search.key"]', SEARCH_KEY);
  await page.click("#save-companion");
  await page.waitForFunction(
    () => document.querySelector('#companion-settings .field-error[data-for="search.key"]')?.textContent !== "",
    null,
    { timeout: 20000 },
  );
  const searchError = await errorAt("search.key");
  if (searchError !== "The key test failed: The key was refused. Check it and try again") {
    fail(`the search key field says: ${searchError}`);
  }
  await checkTexts("with a refused search key");
  const after = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("companion_settings"));
  if (after.search !== null) fail(`a refused search service was saved: ${JSON.stringify(after.search)}`);

  // No one-shot brain left running.
  await until("no brain left running", () => !descendants(child.pid).some((p) => p.comm === "companion-brain"), 10000);

  // The keys: nowhere but in the keyring.
  const data = join(home, ".local", "share", "app.quimbly.desktop");
  if (filesHolding(data, reference).length === 0) fail(`the saved key reference is in no file under ${data}`);
  const pageText = await page.evaluate(() => document.documentElement.outerHTML);
  for (const key of [BACKUP_KEY, SEARCH_KEY]) {
    const places = [
      ...filesHolding(data, key),
      ...(output.includes(key) ? ["the program's output"] : []),
      ...answers.filter((answer) => answer.includes(key)).map((answer) => `an answer: ${answer.slice(0, 80)}`),
      ...(pageText.includes(key) ? ["the page"] : []),
    ];
    if (places.length) fail(`the key ${key.slice(0, 8)}… leaked into ${places.join(", ")}`);
  }

  if (errors.length) fail(`the page failed: ${errors.join("; ")}`);
  console.log("ok: the companion settings page saved a backup key, showed messages by their fields, leaked no key");
} finally {
  if (browser) await browser.close();
  if (exited === null) {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // already gone
    }
    await Promise.race([new Promise((resolve) => child.once("exit", resolve)), sleep(5000)]);
  }
  rmSync(home, { recursive: true, force: true });
  rmSync(runtime, { recursive: true, force: true });
}
