// End to end in a real browser: the times the speech bubble shows follow the clock of the language the
// companion settings choose, as the locale registry's "hour12" gives it: twelve hours with AM and PM in
// English and Korean, 24 hours in Chinese and Japanese; midnight is never "24". A reminder due at 15:35
// in the page's time zone and a to-do whose alert is at 15:35 read alike in one language.
//
// The due to-do is the core's own (added with its time, then made due in the real database, as the to-do
// clock marks it); the reminders' notices are handed to the page as the reminder clock sends them.
//
// Usage: node bubble_times.test.mjs <path to quimbly>
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { fail, withQuimbly, WAIT_MS } from "./harness.mjs";

// The page's time zone, so that an instant has a known time of day.
const ZONE = "UTC";
const AFTERNOON = Date.UTC(2026, 0, 1, 15, 35);
const NIGHT = Date.UTC(2026, 0, 1, 0, 5);

// What the bubble shows in each language: the reminders' lines, then the to-do's time.
const CASES = [
  { language: "en", reminders: ["Due at 3:35 PM", "Missed: due at 12:05 AM"], todo: "3:35 PM" },
  { language: "zh", reminders: ["15:35 到期", "已错过：00:05 到期"], todo: "15:35" },
  { language: "ja", reminders: ["15:35 の予定", "見逃し：00:05 の予定"], todo: "15:35" },
  { language: "ko", reminders: ["오후 3:35 예정", "놓침: 오전 12:05 예정"], todo: "오후 3:35" },
];

const options = { windows: ["quimbly", "bubble"] };

await withQuimbly(options, async (app) => {
  const database = join(app.data, "brain", "shared-v1", "todos.sqlite3");
  const browser = await app.launchBrowser();
  const context = await browser.newContext({ locale: "en-US", timezoneId: ZONE });
  const errors = [];
  const page = await context.newPage();
  page.on("pageerror", (error) => errors.push(String(error)));
  const invoke = (command, args = {}) =>
    page.evaluate(async ([command, args]) => (await import("/assets/bridge.js")).invoke(command, args), [command, args]);

  await page.goto(app.bridge.windows.quimbly);
  await page.waitForSelector("body[data-ready=true]", { timeout: WAIT_MS });
  const todo = await invoke("todo_add", { fields: { title: "Call the vet", day: null, time: "15:35", repeat: null } });
  if (todo.time !== "15:35") fail(`the stored to-do: ${JSON.stringify(todo)}`);
  execFileSync("python3", [
    "-c",
    "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\ndb.execute('UPDATE todos SET due_since=1 WHERE id=?', (int(sys.argv[2]),))\ndb.commit()",
    database,
    String(todo.id),
  ]);

  const bubble = await context.newPage();
  bubble.on("pageerror", (error) => errors.push(String(error)));
  await bubble.setViewportSize({ width: 380, height: 600 });
  // ICU may set a narrow no-break space before AM and PM.
  const plain = (text) => text.replace(/\s/g, " ").trim();
  const deliver = (event, payload) =>
    bubble.evaluate(async ([event, payload]) => (await import("/assets/bubble.js")).events[event](payload), [event, payload]);

  for (const { language, reminders, todo: todoTime } of CASES) {
    const current = await invoke("companion_settings");
    await invoke("save_companion", { settings: { ...current, language } });
    // Loaded afresh in the new language (a second visit of the same address would only move to its fragment).
    await bubble.goto("about:blank");
    await bubble.goto(app.bridge.windows.bubble);
    await bubble.waitForSelector("html[data-ready=true]", { timeout: WAIT_MS });
    await bubble.evaluate(async () => (await import("/assets/bridge.js")).invoke("hide_bubble"));

    // The to-do alert.
    await deliver("bubble-open", { at: Date.now(), mode: "todo", todo: "due" });
    await bubble.waitForSelector('#bubble[data-mode=todo] .todo-list li .todo-title:has-text("Call the vet")', { timeout: WAIT_MS });
    const shownTime = plain(await bubble.textContent("#bubble .todo-list li .todo-title .time"));
    if (shownTime !== todoTime) fail(`in ${language} the to-do's alert time reads ${JSON.stringify(shownTime)}, not ${JSON.stringify(todoTime)}`);

    // The reminders due: one in the afternoon, one missed just after midnight.
    await deliver("reminders-due", [
      { id: 1, message: "Tea", due: AFTERNOON, missed: false, revision: 1 },
      { id: 2, message: "Stretch", due: NIGHT, missed: true, revision: 1 },
    ]);
    await bubble.waitForSelector("#bubble[data-mode=reminder] .notices", { timeout: WAIT_MS });
    const lines = await bubble.$$eval("#bubble .notice .due", (nodes) => nodes.map((node) => node.textContent));
    if (JSON.stringify(lines.map(plain)) !== JSON.stringify(reminders)) fail(`in ${language} the reminders read ${JSON.stringify(lines)}, not ${JSON.stringify(reminders)}`);
  }

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
  console.log("ok: the bubble's reminder and to-do times follow the language's clock");
});
