// End to end in a real browser: chat turns asked in the speech bubble of `quimbly --headless`, with the
// companion switched on and the stand-in brain as its brain, playing one scenario per turn:
//  1. the brain holds still until the test signals it (the bubble shows the question and "Thinking…"),
//     streams a running step and "Hel", asks the user a question with options and waits for the answer
//     the test clicks, asks the core for leave to read a web page (the bubble asks the user, the test
//     allows it), streams "lo" and answers "Hello" with its steps (one failed) and two sources;
//  2. the brain waits for the Stop button's cancel: the turn ends stopped;
//  3. the brain answers with an error: its message shows.
// Only the calls the test must pace (a cancel, a link that would start a browser) are held by the test;
// every other command reaches the program. With CHAT_SHOTS set to a folder, the test leaves screenshots
// of the ended first turn there, light and dark.
//
// Usage: node chat_turn.test.mjs <path to quimbly>
import { join } from "node:path";
import { companionSwitchedOn, fail, withQuimbly } from "./harness.mjs";

const shots = process.env.CHAT_SHOTS ?? null;

const LOOK = "Looking it up";
const WEB_READER = "网页读取"; // the brain's built-in web reader, as the core names it
const SOURCES = [{ title: "Tea, a short history", url: "https://example.com/tea" }, "https://example.org/coffee"];
const SCENARIO = {
  "chat#1": [
    { wait_signal: true },
    { notify: "chat.steps", params: { steps: [{ title: LOOK, status: "running" }] } },
    { notify: "chat.delta", params: { delta: "Hel" } },
    { ask: { id: "q1", question: "Tea or coffee?", options: ["tea", "coffee"] } },
    { host: "host.authorize", params: { ticket: "read-1", grant: { server: { name: WEB_READER, url: SOURCES[0].url }, tool: "web_read" }, summary: SOURCES[0].url } },
    { notify: "chat.delta", params: { delta: "lo" } },
    {
      result: {
        text: "Hello",
        steps: [
          { title: LOOK, status: "done" },
          { title: "Reading the menu", status: "failed", reason: "The page did not load" },
        ],
        sources: SOURCES,
      },
    },
  ],
  "chat#2": [{ notify: "chat.steps", params: { steps: [{ title: "Searching", status: "running" }] } }, { wait_cancel: true }],
  "chat#3": [{ error: { code: 1, message: "The model is out of breath" } }],
};

const options = {
  windows: ["bubble"],
  env: { COMPANION_BRAIN_SCENARIO: JSON.stringify(SCENARIO) },
  // The companion switched on from the first start, in the layout it would have after its upgrade.
  prepare: (app) => {
    companionSwitchedOn(app);
  },
};

await withQuimbly(options, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 380, height: 700 });
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });
  const text = (selector) => page.$eval(selector, (node) => node.textContent);
  const texts = (selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
  const shoot = async (name) => {
    if (shots) await page.locator("#bubble").screenshot({ path: join(shots, `${name}.png`) });
  };

  // Calls the test paces: held until it lets them go on, or answered (a link must not start a browser).
  const { take: heldCall } = await app.holdCommands(
    page,
    (call) => call.command === "cancel_chat" || call.command === "open_bubble_link",
  );

  const brain = await app.until("the brain", () => app.processes().find((each) => each.comm.startsWith("companion-brai")));
  await page.goto(app.bridge.windows.bubble);
  await waitFor("html[data-ready=true]");
  await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("open_chat", { fromPet: true }));
  await waitFor("#bubble[data-mode=input] textarea");
  const ask = async (question) => {
    await page.fill("#bubble textarea", question);
    await page.keyboard.press("Enter");
    await app.until(`the turn of ${question}`, async () => (await page.$$eval(".quote", (nodes) => nodes.map((node) => node.textContent))).includes(question));
  };

  // ---- 1: streamed, a question of the pet's answered, the answer with its steps and sources ----
  await ask("What shall I drink?");
  // The brain holds still: the question, "Thinking…" and the Stop button show.
  if ((await text(".answer")) !== "Thinking…") fail(`before the first words: ${await text(".answer")}`);
  if ((await text(".controls button.stop")) !== "Stop") fail("no Stop button while the turn runs");
  process.kill(brain.pid, "SIGUSR1");
  await waitFor(".pet-question .choices button");
  if ((await text(".answer")) !== "Hel") fail(`streamed before the question: ${await text(".answer")}`);
  if ((await text(".steps li.running")) !== LOOK) fail("the running step is not shown");
  if ((await text(".pet-question .title")) !== "A question for you") fail(`the question's title: ${await text(".pet-question .title")}`);
  if ((await text(".pet-question .message")) !== "Tea or coffee?") fail(`the pet's question: ${await text(".pet-question .message")}`);
  const choices = await texts(".pet-question .choices button");
  if (JSON.stringify(choices) !== JSON.stringify(["tea", "coffee"])) fail(`the choices: ${choices}`);
  await shoot("question");
  await page.click(".pet-question .choices button:has-text('coffee')");
  // The web page's read asks the user first; allowed, the answer comes back to the bubble.
  await waitFor("#bubble[data-mode=authorization]");
  if ((await text(".title")) !== `${WEB_READER} wants to use “web_read”`) fail(`the approval: ${await text(".title")}`);
  await page.click("#bubble .actions button:has-text('Allow once')");

  // The turn ends: the whole answer, the user's answer in place of the box, the steps, the sources.
  await waitFor("#bubble[data-mode=answer] .follow textarea");
  if ((await text(".answer")) !== "Hello") fail(`the answer: ${await text(".answer")}`);
  if ((await texts(".pet-question .answered")).join() !== "You answered: coffee") fail(`the answered question: ${await texts(".pet-question")}`);
  if (await page.$(".pet-question .choices, .controls, .stop")) fail("the answer box or the Stop button outlived the turn");
  const failed = await texts(".steps li.failed");
  if (JSON.stringify(failed) !== JSON.stringify(["Reading the menuThe page did not load"])) fail(`the failed step: ${failed}`);
  if ((await text(".sources .title")) !== "Sources") fail("the sources' title");
  const links = await page.$$eval(".sources a", (nodes) => nodes.map((node) => [node.textContent, node.getAttribute("href")]));
  const expected = [["Tea, a short history", "https://example.com/tea"], ["https://example.org/coffee", "https://example.org/coffee"]];
  if (JSON.stringify(links) !== JSON.stringify(expected)) fail(`the sources: ${JSON.stringify(links)}`);
  await shoot("answered-light");
  await page.emulateMedia({ colorScheme: "dark" });
  await shoot("answered-dark");
  await page.emulateMedia({ colorScheme: "light" });
  // A source opens the way the bubble opens links.
  await page.click(".sources a >> text=Tea, a short history");
  const opened = await heldCall("open_bubble_link");
  if (opened.call.args.url !== "https://example.com/tea") fail(`opened ${JSON.stringify(opened.call.args)}`);
  await opened.route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: null }) });

  // ---- 2: stopped ----
  await ask("Find me a recipe");
  await waitFor(".steps li.running");
  await page.click(".controls button.stop");
  const cancel = await heldCall("cancel_chat");
  const stopping = await page.$eval(".controls button.stop", (node) => [node.textContent, node.disabled]);
  if (JSON.stringify(stopping) !== JSON.stringify(["Stopping…", true])) fail(`the Stop button while stopping: ${stopping}`);
  await cancel.route.continue();
  await waitFor("#bubble[data-mode=answer] .follow textarea");
  if ((await text(".message.error")) !== "Stopped.") fail(`the stopped turn: ${await text(".message.error")}`);
  if (await page.$(".steps li.running, .controls")) fail("the stopped turn still looks running");

  // ---- 3: the brain's error ----
  await ask("And now?");
  await waitFor("#bubble[data-mode=answer] .follow textarea");
  if ((await text(".message.error")) !== "The model is out of breath") fail(`the brain's error: ${await text(".message.error")}`);

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
});
console.log("ok: the bubble streamed a turn, took an answer to the pet's question, showed sources, stopped a turn and showed the brain's error");
