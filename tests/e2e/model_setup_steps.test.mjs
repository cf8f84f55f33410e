// End to end in a real browser: what the model set-up section says between its steps, with `quimbly`
// run headless on a fresh home folder inside a D-Bus session of its own with an unlocked keyring.
//
//  - A key saved while the keyring does not answer (its daemon stopped, as it is in effect while a
//    desktop keyring asks the user for its password): the progress says the program waits for the
//    keychain, and the key is saved once the keyring answers again.
//  - Each step takes the message of the step before away: the saved key's notice is gone once a test
//    starts, and the failed test's error once the models are listed.
//  - A service that lists no models: the section says so.
//
// Usage: node model_setup_steps.test.mjs <path to quimbly>
import { fail, withQuimbly } from "./harness.mjs";

const KEY = "sk-e2e-steps-5Rt8Vw2Qx";

const options = {
  windows: ["quimbly"],
  keyring: true,
  env: {
    COMPANION_BRAIN_SCENARIO: JSON.stringify({
      models: [{ result: { models: [] } }],
      test: [{ error: { code: 1, message: "auth" } }],
    }),
  },
};

await withQuimbly(options, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });
  const until = (what, check) =>
    page.waitForFunction(check, null, { timeout: 20000, polling: 50 }).catch(() => fail(`timed out waiting for ${what}`));
  const text = async (selector) => (await page.$(selector)) ? page.textContent(selector) : "";

  await page.goto(app.bridge.windows.quimbly);
  await waitFor("body[data-ready=true]");
  await page.click('nav button[data-section="model"]');
  await page.selectOption("#model-service", "deepseek");
  await until("the service's draft", () => document.querySelector("#model-address")?.value === "https://api.deepseek.com");
  await waitFor('#model-setup[data-busy=""]');
  await page.fill("#model-name", "deepseek-chat");

  // The key saved while the keyring keeps the program waiting.
  const daemons = app.keyringDaemons();
  if (!daemons.length) fail("no keyring daemon of this run was found");
  await page.fill("#model-key", KEY);
  for (const pid of daemons) process.kill(pid, "SIGSTOP");
  try {
    await page.click("#model-save-key");
    await until("word of the keychain", () =>
      document.querySelector("#model-progress")?.textContent.includes("Waiting for the keychain"),
    );
  } finally {
    for (const pid of daemons) process.kill(pid, "SIGCONT");
  }
  await waitFor('#model-key-state[data-has-key="true"]');
  if (await page.$("#model-progress")) fail("the progress stays after the key was saved");
  const saved = await text("#notice");
  if (!saved.includes("The key is saved.")) fail(`no word of the saved key: ${saved}`);

  // A failed test: its error, and no longer the saved key's notice above it.
  await page.click("#model-test");
  await waitFor("#model-error");
  const refused = await text("#model-error");
  if (!refused.includes("The service refused the key.")) fail(`the test's error reads: ${refused}`);
  const above = `${await text("#notice")}${await text("#error")}`;
  if (above !== "") fail(`the saved key's notice stays above the test's error: ${above}`);

  // The models listed: none, said in words; the test's error gone.
  await page.click("#model-list-models");
  await waitFor('#model-setup[data-busy=""]');
  const none = await text("#model-list-empty");
  if (none !== "The service lists no models. Type the model's name above.") fail(`an empty list reads: ${none}`);
  if (await page.$("#model-error")) fail(`the test's error stays: ${await text("#model-error")}`);

  if (errors.length) fail(`the page failed: ${errors.join("; ")}`);
  console.log("ok: the keychain's wait was said, each step cleared the last one's message, an empty list was said");
});
