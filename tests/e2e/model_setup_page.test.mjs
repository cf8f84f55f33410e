// End to end in a real browser: a new user sets up a model on the Quimbly page of `quimbly` run
// headless on a fresh home folder, with the stand-in brain: choose a service, see that testing needs a
// key, save a key in the password field, list the service's models, test (the progress shows while
// the test's brain runs), use the model (the companion settings now show it, and the pet, switched on
// for the first time, says hello in the bubble), and remove the key again (they show none). The key never shows up in any answer the page gets, nor in any file of the
// home folder.
//
// The one-shot brain of the test waits for SIGUSR1 before it answers, so that the page's progress
// state can be seen; the test sends the signal once it has seen it and the brain has the call.
//
// Usage: node model_setup_page.test.mjs <path to quimbly>
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fail, filesHolding, windowAsks, withQuimbly } from "./harness.mjs";

const KEY = "sk-e2e-page-7d41c0ffee";

const options = {
  windows: ["quimbly"],
  env: {
    COMPANION_BRAIN_SCENARIO: JSON.stringify({
      models: [{ result: { models: ["deepseek-chat", "deepseek-reasoner"] } }],
      test: [{ wait_signal: true }, { result: { canSee: false, firstMs: 640, model: "deepseek-reasoner" } }],
      test_tools: [{ result: { toolStatus: "yes" } }],
      preview: [{ result: { text: "  Hi! So this is where you work. Nice to meet you!\n" } }],
    }),
  },
  prepare(app) {
    // What the brains receive, outside the home folder (the key is in their start-up parameters).
    app.env.COMPANION_BRAIN_RECORD = join(app.runtime, "brain-record.jsonl");
  },
};

await withQuimbly(options, async (app) => {
  const brainRecord = app.env.COMPANION_BRAIN_RECORD;
  // The brains the program runs now.
  const brains = () => app.processes().filter((p) => p.comm === "companion-brain").map((p) => p.pid);

  const { page, errors } = await app.openEnglishPage();
  const asks = windowAsks(page);
  // Every answer of the core to the page.
  const answers = [];
  page.on("response", async (response) => {
    if (!response.url().includes("/ipc/invoke")) return;
    try {
      answers.push(await response.text());
    } catch {
      // a response the page no longer holds
    }
  });
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });

  await page.goto(app.bridge.windows.quimbly);
  await waitFor("body[data-ready=true]");
  await page.click('nav button[data-section="model"]');
  await waitFor("#model-setup #model-service");
  const label = await page.textContent('#model-service option[value="qwen-intl"]');
  if (label !== "Qwen · International") fail(`the service is named ${label}`);

  // The service chosen: its default address, no key.
  await page.selectOption("#model-service", "deepseek");
  await page.waitForFunction(
    () =>
      document.querySelector("#model-setup")?.dataset.busy === "" &&
      document.querySelector("#model-address")?.value === "https://api.deepseek.com",
    null,
    { timeout: 20000, polling: 50 },
  );
  await waitFor('#model-key-state[data-has-key="false"]');
  const shown = await page.textContent("#model-setup");
  if (/\bnull\b|\bundefined\b/.test(shown)) fail(`the section shows a missing value: ${shown}`);

  // A test without a key is refused in words, and no brain is started for it.
  await page.fill("#model-name", "deepseek-chat");
  await page.click("#model-test");
  await waitFor("#model-error");
  const refusal = await page.textContent("#model-error");
  if (!refusal.includes("Save a key for this service first.")) fail(`the refusal reads: ${refusal}`);
  if (brains().length) fail("a brain was started for a test without a key");

  // The key, typed into a password field and saved; the field is empty again.
  if ((await page.getAttribute("#model-key", "type")) !== "password") fail("the key field shows the key");
  await page.fill("#model-key", KEY);
  await page.click("#model-save-key");
  await waitFor('#model-key-state[data-has-key="true"]');
  if ((await page.inputValue("#model-key")) !== "") fail("the key stays in its field");
  const notice = await page.textContent("#notice");
  if (!notice.includes("The key is saved.")) fail(`no word of the saved key: ${notice}`);

  // The service's models, one of them picked.
  await page.click("#model-list-models");
  await waitFor('.model-choice[data-model="deepseek-reasoner"]');
  await page.click('.model-choice[data-model="deepseek-reasoner"]');
  if ((await page.inputValue("#model-name")) !== "deepseek-reasoner") fail("the picked model is not in the form");

  // The test: its progress shows while its brain runs, with the buttons held.
  await page.click("#model-test");
  await waitFor('#model-progress[aria-busy="true"]');
  if (!(await page.isDisabled("#model-test"))) fail("the test button stays enabled while testing");
  const progress = await page.textContent("#model-progress");
  if (!progress.includes("Testing the model")) fail(`the progress reads: ${progress}`);
  // The signal goes to the test's brain once it has the call (and so takes the signal when it comes).
  await app.until("the test call", () => existsSync(brainRecord) && readFileSync(brainRecord, "utf8").includes('"method":"test"'));
  const testing = brains();
  if (testing.length !== 1) fail(`brains while testing: ${testing}`);
  process.kill(testing[0], "SIGUSR1");
  await waitFor("#model-passed");
  const passed = await page.textContent("#model-passed");
  if (!passed.includes("deepseek-reasoner answered in 640 ms")) fail(`the result reads: ${passed}`);
  if (await page.$("#model-progress")) fail("the progress stays after the test");
  await app.until("the test's brains to end", () => brains().length === 0);

  // Used: in use, the companion on with the model, its brain running.
  await page.click("#model-use");
  await waitFor("#model-active");
  const used = await page.textContent("#notice");
  if (!used.includes("Quimbly now talks with deepseek-reasoner.")) fail(`no word of the model in use: ${used}`);
  const settings = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("companion_settings"));
  if (!settings.enabled || settings.service !== "deepseek" || settings.model !== "deepseek-reasoner") {
    fail(`the companion settings are ${JSON.stringify(settings)}`);
  }
  await app.until("the companion's brain", () => brains().length === 1);
  // The companion came on: its brain wrote a first hello, and the bubble shows it.
  const intent = () => page.evaluate(async () => (await import("/assets/bridge.js")).invoke("bubble_intent"));
  const greeting = await app.until("the greeting", async () => ((await intent())?.mode === "greeting" ? intent() : null));
  if (greeting.text !== "Hi! So this is where you work. Nice to meet you!") fail(`the greeting: ${JSON.stringify(greeting)}`);
  const asked = readFileSync(brainRecord, "utf8").split("\n").filter((line) => line.includes('"method":"preview"'));
  if (!asked[0]?.includes('"personality":')) fail(`the greeting was asked for as ${asked[0]}`);
  const pageError = await page.textContent("#error");
  if (pageError) fail(`the page shows an error after the greeting: ${pageError}`);
  // The companion settings show the main model now that one is set up.
  async function mainModel() {
    await page.click('nav button[data-section="settings"]');
    await waitFor('#companion-settings[data-state="ready"]');
    const shown = await page.textContent("#companion-main-model");
    await page.click('nav button[data-section="model"]');
    await waitFor("#model-setup #model-service");
    return shown;
  }
  const inUse = await mainModel();
  if (inUse !== "deepseek · deepseek-reasoner") fail(`the settings' main model reads: ${inUse}`);

  // The key is nowhere but in the keychain.
  const holding = filesHolding(app.home, KEY);
  if (holding.length) fail(`files hold the key: ${holding.join(", ")}`);
  const leaking = answers.filter((answer) => answer.includes(KEY));
  if (leaking.length) fail(`answers hold the key: ${leaking.join(" | ")}`);
  if (!answers.length) fail("no answers were seen");

  // Removed again: the companion is off, its brain stopped, the keychain cleaned.
  await page.click("#model-clear-key");
  const removal = await asks.answer("cancel");
  if (removal.text !== "Remove the saved key for DeepSeek? Models that use it are switched off." || removal.confirm !== "Remove key") fail(`the question: ${JSON.stringify(removal)}`);
  if ((await page.getAttribute("#model-key-state", "data-has-key")) !== "true") fail("a cancelled removal took the key");
  if (!brains().length) fail("a cancelled removal stopped the companion");
  await page.click("#model-clear-key");
  await asks.answer("confirm");
  await waitFor('#model-key-state[data-has-key="false"]');
  await app.until("the companion's brain to stop", () => brains().length === 0);
  const off = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("companion_settings"));
  if (off.enabled || off.credentialRef !== "none") fail(`after removing the key: ${JSON.stringify(off)}`);
  const none = await mainModel();
  if (none !== "No main model yet. Set one up and test it in model set-up.") fail(`the settings' main model reads: ${none}`);

  if (errors.length) fail(`the page failed: ${errors.join("; ")}`);
  console.log("ok: a model was chosen, its key saved, its models listed, tested with progress, used and removed");
});
