// End to end in a real browser: start `quimbly` on a fresh home folder, open the pet window's page in
// headless Chromium, see it read the settings through `get_settings`, make the core send an event and
// see the page receive it.
//
// Usage: node pet_page.test.mjs <path to quimbly>
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

const program = process.argv[2];
if (!program) {
  console.error("usage: node pet_page.test.mjs <quimbly>");
  process.exit(2);
}

const home = mkdtempSync(join(tmpdir(), "quimbly-e2e-home-"));
const runtime = mkdtempSync(join(tmpdir(), "quimbly-e2e-run-"));
const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime };
delete env.XDG_DATA_HOME;
delete env.XDG_CACHE_HOME;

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
  if (!bridge.windows?.pet) fail(`bridge.json has no pet window: ${JSON.stringify(bridge)}`);
  await until("the Quimbly window's URL on standard output", () => stdout.includes("http://127.0.0.1:"));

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
    ],
  });
  const page = await browser.newPage();
  const calls = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/ipc/invoke")) calls.push(JSON.parse(request.postData()).command);
  });
  page.on("pageerror", (error) => console.error("page error:", error));
  // Everything the page asks for exists, its icon included.
  const missing = [];
  page.on("response", (response) => {
    if (response.status() === 404) missing.push(response.url());
  });

  await page.goto(bridge.windows.pet);
  await page.waitForSelector("#settings[data-loaded=true]", { timeout: 20000 });
  if (!calls.includes("get_settings")) fail(`the page did not call get_settings: ${calls}`);
  const settings = JSON.parse(await page.textContent("#settings"));
  if (settings.size !== 160 || !("activeId" in settings)) fail(`unexpected settings: ${JSON.stringify(settings)}`);
  if ((await page.textContent("#label")) !== "pet") fail("the page does not know its window label");

  // The core sends "library-changed" to every page after a settings change.
  await page.waitForSelector("body[data-connected=true]", { timeout: 20000 });
  const changed = await page.evaluate(async () => {
    const { invoke } = await import("/assets/bridge.js");
    const current = await invoke("get_settings");
    await invoke("save_settings", { settings: { ...current, theme: "night" } });
    return true;
  });
  if (!changed) fail("save_settings failed");
  await page.waitForSelector('li.event[data-event="library-changed"]', { timeout: 20000 });
  const text = await page.textContent('li.event[data-event="library-changed"]');
  if (!text.includes('"theme":"night"')) fail(`the event does not carry the new settings: ${text}`);

  const icon = await page.evaluate(async () => (await fetch("/assets/icon.png")).headers.get("content-type"));
  if (icon !== "image/png") fail(`the page's icon is not served as a PNG: ${icon}`);
  if (missing.length) fail(`the page asked for what does not exist: ${missing.join(", ")}`);

  console.log("ok: the pet page read its settings and heard library-changed");
} finally {
  if (browser) await browser.close();
  child.kill("SIGTERM");
  await new Promise((resolve) => child.once("exit", resolve));
  rmSync(home, { recursive: true, force: true });
  rmSync(runtime, { recursive: true, force: true });
}
