// End to end in a real browser: the translation cards of the speech bubble and the chat panel's
// translations view, on `quimbly --headless` with the companion switched on and the stand-in brain as
// its brain. The bubble is handed the payloads a selection read sends ("translate", "translate-input",
// the selection's errors); the translations go to the brain for real (`translate_selection`) and into
// the history, which the chat panel's view then lists (a new one at once while it shows), copies from
// and deletes.
// With TRANSLATE_SHOTS set to a folder, the test leaves screenshots there, light and dark.
//
// Usage: node translate_pages.test.mjs <path to quimbly>
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { brainCalls, companionSwitchedOn, fail, withQuimbly } from "./harness.mjs";

const NOW = 1767225600000;
const shots = process.env.TRANSLATE_SHOTS ?? null;
const SCENARIO = { "translate#1": [{ result: { text: "Good day", into: "en" } }] };

let record = "";
const options = {
  windows: ["bubble", "pet", "chat"],
  env: { COMPANION_BRAIN_SCENARIO: JSON.stringify(SCENARIO) },
  prepare: (app) => {
    companionSwitchedOn(app);
    record = join(app.folder("record"), "brain.jsonl");
    app.env.COMPANION_BRAIN_RECORD = record;
  },
};

await withQuimbly(options, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 380, height: 500 });
  const { called } = await app.holdCommands(page, () => false);
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });
  const text = (selector) => page.$eval(selector, (node) => node.textContent);
  const texts = (selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
  const invoke = (command, args = {}) => page.evaluate(async ([c, a]) => (await import("/assets/bridge.js")).invoke(c, a), [command, args]);
  const deliver = (payload) =>
    page.evaluate(async (payload) => (await import("/assets/bubble.js")).events["bubble-open"](payload), payload);
  const shoot = async (name, selector = null) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      const path = join(shots, `${name}-${scheme}.png`);
      if (selector) await page.locator(selector).screenshot({ path });
      else await page.screenshot({ path });
    }
    await page.emulateMedia({ colorScheme: "light" });
  };

  await app.until("the brain", () => app.processes().find((each) => each.comm.startsWith("companion-brai")));
  await page.goto(app.bridge.windows.bubble);
  await waitFor("html[data-ready=true]");

  // ---- The selected text: translated by the brain, then copied, then put in place of the selection ----
  await deliver({ at: NOW, mode: "translate", source: "Guten Tag", generation: 9, target: 777 });
  await waitFor("#bubble[data-mode=translate] .translation");
  if ((await text("#bubble .source")) !== "Guten Tag") fail(`the source shows ${await text("#bubble .source")}`);
  if ((await text("#bubble .translation")) !== "Good day") fail(`the translation shows ${await text("#bubble .translation")}`);
  const asked = brainCalls(record, "translate");
  if (asked.length !== 1 || asked[0].params.text !== "Guten Tag" || asked[0].params.action !== "translate") {
    fail(`the brain was asked ${JSON.stringify(asked)}`);
  }
  if (JSON.stringify(await texts("#bubble .actions button")) !== JSON.stringify(["Copy", "Replace"])) {
    fail(`the translation's buttons: ${JSON.stringify(await texts("#bubble .actions button"))}`);
  }
  await shoot("bubble-translated", "#bubble");
  // The same read's payload again (a repeat): nothing is asked twice.
  await deliver({ at: NOW, mode: "translate", source: "Guten Tag", generation: 9, target: 777 });
  if (called("translate_selection").length !== 1) fail(`a repeated payload translated again`);

  await page.click("#bubble button.copy");
  await app.until("the copy's note", async () => (await text("#bubble .note")) === "Copied.");
  if ((await invoke("read_clipboard_text")) !== "Good day") fail(`the clipboard holds ${await invoke("read_clipboard_text")}`);

  // No application 777 runs in the program's desktop: the paste fails, and the translation is copied
  // instead, which the card says.
  await invoke("copy_translation", { text: "something else" });
  await page.click("#bubble button.replace");
  await app.until("the replacement's fallback", async () => (await text("#bubble .note")) === "Couldn't replace the text, so the translation was copied");
  if (called("replace_with_translation")[0]?.args?.target !== 777) fail(`replace_with_translation ${JSON.stringify(called("replace_with_translation"))}`);
  if ((await invoke("read_clipboard_text")) !== "Good day") fail("the fallback did not copy the translation");

  // ---- Typing the text instead: the clipboard's text comes in on request; no replacement offered ----
  await deliver({ at: NOW, mode: "translate-input" });
  await waitFor("#bubble[data-mode=translate-input] textarea");
  const focused = await page.evaluate(() => document.activeElement?.tagName);
  if (focused !== "TEXTAREA") fail(`the typing box's focus: ${focused}`);
  await shoot("bubble-typing", "#bubble");
  await page.click("#bubble button.paste");
  await app.until("the pasted text", async () => (await page.inputValue("#bubble textarea")) === "Good day");
  await page.fill("#bubble textarea", "Hallo Welt");
  await page.keyboard.press("Enter");
  await waitFor("#bubble[data-mode=translate] .translation");
  if ((await text("#bubble .translation")) !== "Hallo Welt") fail(`the typed text's translation: ${await text("#bubble .translation")}`);
  if (JSON.stringify(await texts("#bubble .actions button")) !== JSON.stringify(["Copy"])) fail("a typed text offered a replacement");

  // ---- The selection's errors, each with its way out ----
  // The retry reads again for real (last: its outcome then takes the card).
  const ways = [
    ["permission", "The desktop didn't let me read the selected text.", "Open accessibility settings", "selection_preferences"],
    ["permissionOff", "Reading the selection is switched off in the settings.", "Open Quimbly's permissions", "open_quimbly"],
    ["clipboard", "Couldn't read the selected text.", "Try again", "retry_selection"],
  ];
  for (const [reason, words, button, command] of ways) {
    await deliver({ at: NOW, mode: "error", reason });
    await waitFor(`#bubble[data-mode=error] button.primary`);
    if ((await text("#bubble .message.error")) !== words) fail(`${reason} says ${await text("#bubble .message.error")}`);
    if ((await text("#bubble button.primary")) !== button) fail(`${reason} offers ${await text("#bubble button.primary")}`);
    const before = called(command).length;
    await page.click("#bubble button.primary");
    await app.until(`${command} from ${reason}`, () => called(command).length > before);
  }
  // No application came forward in the program's desktop: nothing to read, the typing box opens.
  await waitFor("#bubble[data-mode=translate-input] textarea");
  await deliver({ at: NOW, mode: "error", reason: "clipboard" });
  await shoot("bubble-error", "#bubble");

  // ---- The chat panel's translations view: the history, newest first ----
  await page.setViewportSize({ width: 400, height: 640 });
  await page.goto(app.bridge.windows.chat);
  await waitFor("html[data-ready=true]");
  await page.click(".tab[data-view=translations]");
  await app.until("the translations listed", async () => (await texts(".translation .result")).length === 2);
  const listed = async () => JSON.stringify([await texts(".translation .result"), await texts(".translation .source")]);
  if ((await listed()) !== JSON.stringify([["Hallo Welt", "Good day"], ["Hallo Welt", "Guten Tag"]])) fail(`the view lists ${await listed()}`);
  await shoot("panel-translations");
  await invoke("copy_translation", { text: "something else" });
  await page.click(".translation:nth-child(2) button.copy");
  await app.until("the copied translation", async () => (await invoke("read_clipboard_text")) === "Good day");
  await page.click(".translation:nth-child(1) button.delete");
  await app.until("one deleted", async () => (await texts(".translation .result")).length === 1);
  if ((await listed()) !== JSON.stringify([["Good day"], ["Guten Tag"]])) fail(`after the delete: ${await listed()}`);
  // Shown again through the translation shortcut's way: the list is read again.
  await invoke("open_translations");
  await page.click(".translations .clear");
  await app.until("all cleared", async () => (await texts(".translation .result")).length === 0);
  if (!(await page.isVisible(".translations .empty"))) fail("the empty view says nothing");
  await shoot("panel-translations-empty");

  // A translation made while the view shows is listed at once, without another look at the tab.
  await invoke("translate_selection", { text: "Bonjour", token: "while-shown" });
  await app.until("the new translation listed", async () => (await texts(".translation .source")).join() === "Bonjour");
  if (await page.isVisible(".translations .empty")) fail("the view still says it is empty");

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
});
console.log("ok: the bubble translated, copied and fell back from a failed replacement; the chat panel listed, copied and deleted translations");
