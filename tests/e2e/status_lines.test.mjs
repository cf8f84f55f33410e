// End to end in a real browser: what the Quimbly window says of an action, in its two lines below the
// section. A confirmation ("Clipboard settings saved.") fades by itself a few seconds later, on the
// page's clock; an error stays, however long, until the user's next action takes it away. Neither line
// lies over the section: they take room of their own below it.
//
// With STATUS_SHOTS set to a folder, the test leaves screenshots of both lines there, light and dark.
//
// Usage: node status_lines.test.mjs <path to quimbly>
import { join } from "node:path";
import { fail, withQuimbly } from "./harness.mjs";

const shots = process.env.STATUS_SHOTS ?? null;
const same = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
};

await withQuimbly({ windows: ["quimbly"] }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 1080, height: 800 });
  // The page's clock stands still from here on until the test moves it (the margin before the pause is
  // for a loaded machine).
  const NOW = Date.UTC(2026, 0, 5, 9);
  await page.clock.install({ time: NOW - 59_000 });
  await page.clock.pauseAt(NOW);
  await page.goto(app.bridge.windows.quimbly);
  // The page says it is ready once its view is drawn, two animation frames on: frames come on the page's
  // clock, which only the test moves.
  await app.until("the page ready", async () => {
    await page.clock.runFor(40);
    return page.evaluate(() => document.body.dataset.ready === "true");
  });
  const { NOTICE_MS, FADE_MS } = await page.evaluate(async () => {
    const { NOTICE_MS, FADE_MS } = await import("/assets/dom.js");
    return { NOTICE_MS, FADE_MS };
  });
  if (NOTICE_MS < 2000 || NOTICE_MS > 10000) fail(`a confirmation stays ${NOTICE_MS} ms`);
  const line = (id) => page.$eval(`#${id}`, (node) => ({ text: node.textContent, shown: getComputedStyle(node).display !== "none" }));
  const box = (selector) => page.$eval(selector, (node) => JSON.parse(JSON.stringify(node.getBoundingClientRect())));
  const shoot = async (name) => {
    if (!shots) return;
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `${name}-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
  };

  // ---- A confirmation: shown below the section, then gone by itself ----
  await page.click('nav button[data-section="clipboard"]');
  await page.waitForSelector('#clipboard-section[data-state="ready"]', { state: "attached", timeout: 20000 });
  await page.click("#clip-enabled");
  await page.waitForFunction(() => document.querySelector("#notice").textContent === "Clipboard settings saved.", null, { timeout: 20000 });
  const [notice, view] = [await box("#notice"), await box("#view")];
  if (notice.top < view.bottom) fail(`the notice ${JSON.stringify(notice)} lies over the section ${JSON.stringify(view)}`);
  await shoot("status-notice");
  await page.clock.runFor(NOTICE_MS - FADE_MS - 1);
  same("the notice just before it fades", await line("notice"), { text: "Clipboard settings saved.", shown: true });
  await page.clock.runFor(FADE_MS + 1);
  same("the notice once its time is over", await line("notice"), { text: "", shown: false });
  same("the section's room back", (await box("#view")).bottom > view.bottom, true);

  // ---- An error: it stays, until the next action ----
  await page.click('nav button[data-section="voice"]');
  await page.waitForSelector('#voice-provider option[value="minimax"]', { state: "attached", timeout: 20000 });
  await page.selectOption("#voice-provider", "minimax");
  await page.click(".voice-more summary");
  await page.fill("#voice-baseUrl", "ws://speech.example.com/tts");
  await page.click("#voice-save");
  await page.waitForFunction(() => document.querySelector("#error").textContent.includes("The service address must start with https:// or wss://"), null, { timeout: 20000 });
  const error = await box("#error");
  if (error.top < (await box("#view")).bottom) fail("the error lies over the section");
  await shoot("status-error");
  await page.clock.runFor(10 * 60_000);
  const stayed = await line("error");
  if (!stayed.shown || !stayed.text.includes("The service address")) fail(`the error after ten minutes: ${JSON.stringify(stayed)}`);
  await page.click('nav button[data-section="home"]');
  same("the error after the next action", await line("error"), { text: "", shown: false });
  same("page errors", errors, []);
});
console.log("status lines: ok");
