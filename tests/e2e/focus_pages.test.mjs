// End to end in a real browser: the focus clock's page and the Quimbly window's focus section against
// `quimbly --headless`.
//
// The program starts with a focus round paused four seconds before its end, as an earlier run left it
// in "focus.json". The section shows it paused; the clock page shows the same. Resumed from the section,
// the round runs out on the core's tick: both pages follow "focus-changed", the clock chimes (the page's
// audio, counted), the section counts the round for today and lists it in the log. Collapsed, the clock
// shows the time left; it carries no tooltip; it opens on a click and closes on the next. The settings
// are changed and refused as the core says; a round started and stopped within its first minute leaves
// no trace in the log.
//
// With FOCUS_SHOTS set to a folder, the test leaves screenshots of the section and the clock there, light
// and dark.
//
// Usage: node focus_pages.test.mjs <path to quimbly>
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fail, withQuimbly, WAIT_MS } from "./harness.mjs";

const LENGTH = 25 * 60000;
const shots = process.env.FOCUS_SHOTS;

function expect(what, got, wanted) {
  if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: got ${JSON.stringify(got)}, wanted ${JSON.stringify(wanted)}`);
}

// The timer as an earlier run left it: a focus round paused with four seconds left.
function prepare(app) {
  const folder = join(app.data, "brain", "shared-v1");
  mkdirSync(folder, { recursive: true });
  // The companion's folder as an earlier run leaves it, already upgraded.
  writeFileSync(join(folder, "migration.json"), JSON.stringify({ backup: "backup-v1-e2e", overflow: 0, version: 1 }));
  const timer = { phase: "focus", endsAt: Date.now() + 4000, length: LENGTH, pausedLeft: 4000, round: 0, longBreak: false };
  writeFileSync(join(folder, "focus.json"), JSON.stringify({ settings: {}, days: {}, timer }, null, 2));
}

// Counts the chimes the page plays: each plays two tones.
function countChimes() {
  window.tones = 0;
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    createOscillator() {
      window.tones += 1;
      return super.createOscillator();
    }
  };
}

await withQuimbly({ windows: ["quimbly", "clock"], prepare }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  const browser = app.browser;
  const waitFor = (target, selector) => target.waitForSelector(selector, { timeout: WAIT_MS });
  const text = (selector) => page.textContent(selector);
  const now = () => text("#focus-section .focus-now");

  // ---- The section, with the round restored paused ----
  await page.setViewportSize({ width: 900, height: 800 });
  await page.goto(app.bridge.windows.quimbly);
  await waitFor(page, "body[data-ready=true]");
  await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("open_quimbly"));
  await page.click('nav button[data-section="focus"]');
  await waitFor(page, '#focus-section .focus-timer[data-phase="focus"]');
  expect("the paused round", await now(), "Paused · 1 min · Round 1");
  expect("its buttons", await page.$$eval("#focus-section .focus-timer button", (nodes) => nodes.map((n) => n.dataset.command)), [
    "focus_resume",
    "focus_stop",
  ]);
  expect("today's rounds", await text('#focus-section .stat[data-stat="today"] .value'), "0");
  expect("the empty log", await text("#focus-section .empty"), "No focus rounds today yet.");

  // ---- The clock, the size of its head ----
  const clockContext = await browser.newContext({ locale: "en-US", deviceScaleFactor: 2 });
  await clockContext.addInitScript(countChimes);
  const clock = await clockContext.newPage();
  clock.on("pageerror", (error) => errors.push(String(error)));
  await clock.setViewportSize({ width: 65, height: 11 });
  await clock.goto(app.bridge.windows.clock);
  await waitFor(clock, "body[data-ready=true]");
  await waitFor(clock, '#clock[data-phase="focus"][data-paused="true"][data-open="false"]');
  expect("the clock's label", await clock.getAttribute("#clock", "aria-label"), "Paused · 1 min · Round 1");
  // The face is hidden while collapsed; the strip shows how far the round has run and the time left.
  expect("the face collapsed", await clock.isVisible("#clock .face"), false);
  const fill = await clock.$eval("#clock .fill", (node) => parseFloat(node.style.width));
  if (!(fill > 99 && fill < 100)) fail(`the strip is ${fill}% full`);
  expect("the time left on the strip", await clock.textContent("#clock .head-left"), "1 min");
  expect("the time left shown", await clock.isVisible("#clock .head-left"), true);
  const fits = await clock.$eval("#clock .head-left", (node) => node.scrollWidth <= node.clientWidth && node.scrollHeight <= node.clientHeight + 1);
  expect("the time left fits the strip", fits, true);
  // The clock stands over the pet's head: nothing in it may carry a title, which the desktop shows as a
  // tooltip over the pet's face.
  expect("titled elements", await clock.$$eval("[title]", (nodes) => nodes.map((node) => node.outerHTML)), []);
  if (shots) {
    mkdirSync(shots, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      await clock.emulateMedia({ colorScheme: scheme });
      await clock.screenshot({ path: join(shots, `focus-clock-collapsed-${scheme}.png`) });
    }
    await clock.emulateMedia({ colorScheme: "light" });
  }

  // A click opens it: the core's clock grows and the page shows its face; another closes it.
  await clock.setViewportSize({ width: 160, height: 49 });
  await clock.click("#clock");
  await waitFor(clock, '#clock[data-open="true"]');
  expect("the face open", await clock.isVisible("#clock .face"), true);
  expect("the face", await clock.$$eval("#clock .face > span", (nodes) => nodes.map((n) => n.textContent)), ["Paused", "Round 1", "1 min"]);
  expect("the strip's time left open", await clock.isVisible("#clock .head-left"), false);
  // Read at a glance at the pet's first size: no line smaller than 11 px, none cut short.
  const lines = await clock.$$eval("#clock .face > span", (nodes) => nodes.map((n) => ({
    size: parseFloat(getComputedStyle(n).fontSize), cut: n.scrollWidth > n.clientWidth, text: n.textContent,
  })));
  for (const line of lines) {
    if (line.size < 11 || line.cut) fail(`the face's "${line.text}" reads at ${line.size} px${line.cut ? ", cut short" : ""}`);
  }
  if (shots) {
    mkdirSync(shots, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      await clock.emulateMedia({ colorScheme: scheme });
      await clock.screenshot({ path: join(shots, `focus-clock-${scheme}.png`) });
    }
    await clock.emulateMedia({ colorScheme: "light" });
  }
  await clock.click("#clock");
  await waitFor(clock, '#clock[data-open="false"]');
  await clock.setViewportSize({ width: 65, height: 11 });

  // ---- Resumed, the round runs out on the core's tick ----
  await page.click('#focus-section button[data-command="focus_resume"]');
  await waitFor(clock, '#clock[data-paused="false"]');
  await waitFor(page, '#focus-section .focus-timer[data-phase="done"]');
  await waitFor(clock, '#clock[data-phase="done"]');
  expect("no time left once done", await clock.textContent("#clock .head-left"), "");
  expect("the round done", await now(), "Round done · Round 1");
  expect("the buttons after it", await page.$$eval("#focus-section .focus-timer button", (nodes) => nodes.map((n) => n.dataset.command)), [
    "focus_start",
    "focus_rest",
    "focus_stop",
  ]);
  expect("today's rounds", await text('#focus-section .stat[data-stat="today"] .value'), "1");
  expect("today's minutes", await text('#focus-section .stat[data-stat="todayMinutes"] .value'), "25");
  expect("the streak", await text('#focus-section .stat[data-stat="streak"] .value'), "1");
  expect("the log", await page.$$eval("#focus-section .focus-log li", (nodes) => nodes.map((n) => [n.dataset.done, n.querySelector(".minutes").textContent])), [
    ["true", "25 min"],
  ]);
  await clock.waitForFunction(() => window.tones === 2, null, { timeout: WAIT_MS });
  const full = await clock.$eval("#clock .fill", (node) => node.style.width);
  expect("the strip of a round done", full, "100%");

  // ---- The settings ----
  const field = (key) => `#focus-section [data-setting="${key}"]`;
  await page.fill(field("focusMinutes"), "30");
  await page.uncheck(field("chime"));
  await page.selectOption(field("ambient"), "rain");
  await page.click('#focus-section .focus-settings button[type="submit"]');
  await page.waitForFunction(() => document.querySelector("#notice")?.textContent === "Focus settings saved.", null, { timeout: WAIT_MS });
  const stored = await page.evaluate(async () => (await (await import("/assets/bridge.js")).invoke("focus_state")).settings);
  expect("the stored settings", [stored.focusMinutes, stored.chime, stored.ambient], [30, false, "rain"]);
  expect("the form after saving", await page.inputValue(field("focusMinutes")), "30");
  // What is no whole number is refused under its field, nothing is sent, and the form keeps what was typed.
  await page.fill(field("breakMinutes"), "soon");
  await page.click('#focus-section .focus-settings button[type="submit"]');
  await waitFor(page, '#focus-section .field-error[data-for="breakMinutes"]');
  expect("the refusal", await text('#focus-section .field-error[data-for="breakMinutes"]'), "Enter a whole number.");
  expect("the typed value kept", await page.inputValue(field("breakMinutes")), "soon");
  const unchanged = await page.evaluate(async () => (await (await import("/assets/bridge.js")).invoke("focus_state")).settings);
  expect("the stored break", unchanged.breakMinutes, 5);
  await page.fill(field("breakMinutes"), "5");
  expect("the refusal gone with the new value", await page.$$("#focus-section .field-error"), []);

  // ---- A round started and stopped at once leaves the log as it was ----
  await page.click('#focus-section button[data-command="focus_start"]');
  await waitFor(page, '#focus-section .focus-timer[data-phase="focus"]');
  expect("a new round", await now(), "Focus · 30 min · Round 2");
  await waitFor(clock, '#clock[data-phase="focus"][data-paused="false"]');
  if (shots) {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `focus-section-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
  }
  await page.click('#focus-section button[data-command="focus_stop"]');
  await waitFor(page, '#focus-section .focus-timer[data-phase="idle"]');
  await waitFor(clock, '#clock[data-phase="idle"]');
  expect("stopped", await now(), "Not running");
  expect("the log still", await page.$$eval("#focus-section .focus-log li", (nodes) => nodes.length), 1);
  // The chime is off now: none came with the stop either.
  expect("the chimes", await clock.evaluate(() => window.tones), 2);

  if (errors.length > 0) fail(`script errors: ${errors.join("; ")}`);
  console.log("focus pages: ok");
});
