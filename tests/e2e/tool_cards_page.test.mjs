// End to end in a real browser: the lookup tools in the Quimbly window's settings, against `quimbly
// --headless` in a D-Bus session of its own with an unlocked keyring (keys go to a real Secret Service
// that ends with the test).
//
// The find-pet-tool skill's own script delivers three suggestions through the inbox, as an agent would:
// the web search twice and the French public data. The page shows each with the agent's reason; the
// web search asks for its key in a password field, is refused without one and accepted with one; the
// second suggestion of it is accepted with the field left empty (the key saved before is used); the
// French public data shows as not connectable yet and is declined. The script reads each decision
// from its receipt. The accepted tool is turned off, on again and deleted. The key is then nowhere
// but in the keyring: not in a file of the data directory, the program's output, an answer or the page.
//
// With TOOL_CARDS_SHOTS set to a folder, the test leaves screenshots of the block there, light and dark.
//
// Usage: node tool_cards_page.test.mjs <path to quimbly>
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { fail, filesHolding, WAIT_MS, windowAsks, withQuimbly } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const SCRIPT = join(here, "..", "..", "resources", "skills", "find-pet-tool", "scripts", "tool_card.py");
const en = JSON.parse(readFileSync(join(here, "..", "..", "apps", "shared", "locales", "en.json"), "utf8"));
const shots = process.env.TOOL_CARDS_SHOTS ?? null;

const KEY = "tvly-e2e-card-Q4mZ8rT2wLx";
const SEARCH_REASON = "Finds recent public pages when you ask about the news.";
const DATA_REASON = "用户常问城市交通的公开数据。";

await withQuimbly({ windows: ["quimbly"], keyring: true }, async (app) => {
  // The skill's script, run as an agent runs it: (exit status, output). It waits for its receipt
  // itself, for at most --wait seconds, and is stopped after a bound beyond that.
  const script = (...args) =>
    new Promise((resolve) => {
      const env = { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: app.home };
      execFile("python3", [SCRIPT, "--data", app.data, ...args], { env, timeout: WAIT_MS + 10000 }, (error, stdout, stderr) =>
        resolve({ status: error ? (error.code ?? String(error.signal)) : 0, output: `${stdout}${stderr}` }),
      );
    });
  const propose = async (id, reason) => {
    const { status, output } = await script("propose", id, "--reason", reason, "--wait", String(WAIT_MS / 1000));
    const ticket = /^ticket: (tool-[0-9a-f]{32})$/m.exec(output)?.[1];
    if (status !== 0 || !ticket || !output.includes("received:")) fail(`proposing ${id}: ${status} ${output}`);
    return ticket;
  };
  const decision = async (ticket, wanted, status) => {
    const answer = await script("status", ticket);
    if (answer.status !== status || !answer.output.includes(`"status": "${wanted}"`)) fail(`the receipt of ${ticket}: ${answer.status} ${answer.output}`);
  };

  const { page, errors } = await app.openEnglishPage();
  const answers = [];
  page.on("response", async (response) => {
    if (response.url().includes("/ipc/")) answers.push(await response.text().catch(() => ""));
  });
  const asks = windowAsks(page);
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: WAIT_MS });
  const settled = () => waitFor('#tool-cards[data-state="ready"]');
  const text = (selector) => page.textContent(selector);
  const proposal = (ticket) => `#tool-proposals li[data-ticket="${ticket}"]`;
  const tool = (id) => `#tool-accepted li[data-tool="${id}"]`;
  const cards = () => page.evaluate(async () => (await import("/assets/bridge.js")).invoke("tool_cards"));
  const expect = (what, got, wanted) => {
    if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(wanted)}`);
  };

  await page.goto(app.bridge.windows.quimbly);
  await waitFor("body[data-ready=true]");
  // The window opened, as from the tray: the core's events for it now reach its page.
  await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("open_quimbly"));
  await page.click('nav button[data-section="settings"]');
  await settled();
  expect("the empty block", await page.$$eval("#tool-cards .empty", (nodes) => nodes.map((node) => node.textContent)), [
    en["toolCards.pendingEmpty"],
    en["toolCards.acceptedEmpty"],
  ]);

  // ---- Three suggestions delivered through the inbox; the new ones bring the settings up ----
  const [first, second, data] = await Promise.all([
    propose("tavily", SEARCH_REASON),
    propose("tavily", SEARCH_REASON),
    propose("data-fr", DATA_REASON),
  ]);
  await app.until("the three suggestions shown", async () => (await page.$$(`#tool-proposals li.proposal`)).length === 3);
  await settled();
  expect("the web search's card", await text(`${proposal(first)} .name`), en["toolCards.card.tavily.name"]);
  expect("the agent's reason", await text(`${proposal(first)} .reason .text`), SEARCH_REASON);
  expect("what it sends", await text(`${proposal(first)} .sends`), `Sends: ${en["toolCards.card.tavily.data"]}`);
  expect("the key field", await page.getAttribute(`${proposal(first)} input.key`, "type"), "password");
  expect("the public data's reason", await text(`${proposal(data)} .reason .text`), DATA_REASON);
  expect("a service without a known address", await page.$$eval("#tool-proposals .badge.unreachable", (nodes) => nodes.map((node) => node.closest("li").dataset.ticket)), [data]);
  if (await page.$(`${proposal(data)} input.key`)) fail("a service without keys asks for one");

  // ---- Accepting the web search: refused without a key, beside it; accepted with one ----
  await page.click(`${proposal(first)} button.accept`);
  await settled();
  expect("accepting without a key", await text(`${proposal(first)} .field-error`), en["host.enterKey"]);
  expect("the tools after the refusal", (await cards()).tools, []);
  await page.fill(`${proposal(first)} input.key`, KEY);
  await page.click(`${proposal(first)} button.accept`);
  await settled();
  expect("the notice", await text("#notice"), `${en["toolCards.card.tavily.name"]} was accepted.`);
  if (await page.$(proposal(first))) fail("the accepted suggestion still waits");
  expect("the accepted tool", await page.getAttribute(tool("tavily"), "data-enabled"), "true");
  await decision(first, "enabled", 0);

  if (shots) {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.locator("#tool-cards").screenshot({ path: join(shots, `tool-cards-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
  }

  // The second suggestion of it, with the field left empty: the key saved before is used.
  await page.click(`${proposal(second)} button.accept`);
  await settled();
  if (await page.$(proposal(second))) fail(`the second suggestion still waits: ${await text(`${proposal(second)} .field-error`)}`);
  await decision(second, "enabled", 0);

  // ---- Declining the public data ----
  await page.click(`${proposal(data)} button.decline`);
  await settled();
  expect("the suggestions left", (await cards()).pending, []);
  expect("the page's suggestions", await text("#tool-cards .empty"), en["toolCards.pendingEmpty"]);
  await decision(data, "discarded", 1);

  // ---- Decided in another window meanwhile: shown once the user comes back to this one ----
  const elsewhere = await propose("ms-learn", DATA_REASON);
  await app.until("the documentation's suggestion shown", async () => Boolean(await page.$(proposal(elsewhere))));
  await page.evaluate(async (ticket) => (await import("/assets/bridge.js")).invoke("decide_tool_card", { ticket, enable: false, key: null }), elsewhere);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await app.until("the suggestion decided elsewhere gone", async () => !(await page.$(proposal(elsewhere))));
  await decision(elsewhere, "discarded", 1);

  // ---- Off, on again, deleted ----
  const steps = [
    ["button.disable", [{ enabled: false, id: "tavily" }], "false", "Web search is off."],
    ["button.enable", [{ enabled: true, id: "tavily" }], "true", "Web search is on."],
  ];
  for (const [button, tools, shown, notice] of steps) {
    await page.click(`${tool("tavily")} ${button}`);
    await settled();
    expect(`after ${button}, the core`, (await cards()).tools, tools);
    expect(`after ${button}, the page`, await page.getAttribute(tool("tavily"), "data-enabled"), shown);
    expect(`after ${button}, the notice`, await text("#notice"), notice);
  }
  await page.click(`${tool("tavily")} button.delete`);
  const asked = await asks.answer("cancel");
  expect("the question", [asked.title, asked.confirm, asked.danger], ["Lookup tools", "Delete", true]);
  expect("the tools after a cancelled deletion", (await cards()).tools, [{ enabled: true, id: "tavily" }]);
  await page.click(`${tool("tavily")} button.delete`);
  await asks.answer("confirm");
  await settled();
  expect("the tools after deleting", (await cards()).tools, []);
  expect("the page after deleting", await page.$$eval("#tool-cards .empty", (nodes) => nodes.map((node) => node.textContent)), [
    en["toolCards.pendingEmpty"],
    en["toolCards.acceptedEmpty"],
  ]);

  // ---- The key: nowhere but in the keyring ----
  const pageText = await page.evaluate(() => document.documentElement.outerHTML);
  const places = [
    ...filesHolding(app.data, KEY),
    ...(app.output.includes(KEY) ? ["the program's output"] : []),
    ...answers.filter((answer) => answer.includes(KEY)).map((answer) => `an answer: ${answer.slice(0, 80)}`),
    ...(pageText.includes(KEY) ? ["the page"] : []),
  ];
  if (places.length) fail(`the key leaked into ${places.join(", ")}`);

  if (errors.length) fail(`the page failed: ${errors.join("; ")}`);
  console.log("ok: suggestions delivered by the skill's script were shown with their reasons, accepted with a key, declined, turned off and on and deleted");
});
