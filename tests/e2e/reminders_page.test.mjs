// End to end in a real browser: the reminders in the Quimbly window and the due notices in the speech
// bubble, against `quimbly --headless` on a fresh home whose reminders database the test fills the way
// the companion's reminder operations leave it (the program makes the file at the first of them).
//
// The section lists every reminder with its name, message, kind, rule and its next time in the user's
// words (or that it is due now, paused or over), unpaused ones first. Pause, resume, run now, edit
// (name, message, kind and a new interval) and delete each reach the database; a deletion asks first;
// a refusal of the core shows under its reminder; a change made elsewhere ("reminders-changed") is read
// again. The bubble shows the notices the reminder clock hands it and acknowledges or snoozes them by
// their revision; a stale one is refused and the card shows the notices as they now stand.
//
// With REMINDERS_SHOTS set to a folder, the test leaves screenshots there of the section, light and
// dark, in a window of a screen 800 pixels high, and of the bubble.
//
// Usage: node reminders_page.test.mjs <path to quimbly>
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { fail, WAIT_MS, windowAsks, withQuimbly } from "./harness.mjs";

const shots = process.env.REMINDERS_SHOTS ?? null;
const MINUTE = 60_000;

await withQuimbly({ windows: ["quimbly", "bubble"] }, async (app) => {
  const database = join(app.data, "brain", "shared-v1", "reminders.sqlite3");
  const sql = (statement) => JSON.parse(execFileSync("sqlite3", ["-json", database, statement], { encoding: "utf8" }) || "[]");

  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 900, height: 800 });
  const waitFor = (selector, state = "attached") => page.waitForSelector(selector, { timeout: WAIT_MS, state });
  const expect = (what, got, wanted) => {
    if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(wanted)}`);
  };
  const item = (id) => `#reminders-list .reminder[data-id="${id}"]`;
  const settled = () => waitFor('#reminders-section[data-state="ready"]');
  // The rule's time is on the language's clock; ICU may set a narrow no-break space before AM and PM.
  const shown = () =>
    page.$$eval("#reminders-list .reminder", (nodes) =>
      nodes.map((node) => [node.dataset.id, node.querySelector(".name").textContent, node.querySelector(".mode").textContent, node.querySelector(".when").textContent, node.querySelector(".rule").textContent.replace(/\s/g, " ")]),
    );
  const row = (id) => sql(`SELECT paused, next_at AS nextAt, snooze_at AS snoozeAt, message, rule FROM reminders WHERE id=${id}`)[0];
  const click = async (id, action) => {
    await page.click(`${item(id)} button.${action}`);
    await settled();
  };

  await page.goto(app.bridge.windows.quimbly);
  await waitFor("body[data-ready=true]");
  // The program makes the file at the first reminder operation, not at its start.
  await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("list_reminders"));
  await app.until("the reminders database", () => existsSync(database));
  const now = Date.now();
  const interval = (seconds) => JSON.stringify({ kind: "interval", seconds });
  sql(`PRAGMA foreign_keys=ON;
    INSERT INTO reminders(id,pet,message,rule,next_at,paused,request_key) VALUES
      (1,'pimsy','Water the plants','${interval(3600)}',${now + 30 * MINUTE},0,'a'),
      (2,'pimsy','Stretch your back','{"kind":"daily","hour":9,"minute":30,"zone":"Europe/Paris"}',${now + 5 * MINUTE},1,'b'),
      (3,'other','Sum up the news','{"kind":"weekly","weekdays":[1,3],"hour":8,"minute":0,"zone":null}',${now + 40 * MINUTE},0,'c'),
      (4,'pimsy','Call the bakery','{"kind":"once","after_seconds":60}',NULL,0,'d');
    INSERT INTO reminder_names VALUES (1,'Plants');
    INSERT INTO task_modes VALUES (3,'agent');
    INSERT INTO pending(id,reminder,due,missed) VALUES (7,1,${now - MINUTE},0);`);
  await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("open_quimbly"));
  await page.click('nav button[data-section="reminders"]');
  await settled();

  // ---- The list: unpaused by next time (the one without a time last), then the paused one ----
  expect("the list", await shown(), [
    ["1", "Plants", "Reminder", "Due now", "Every hour"],
    ["3", "Sum up the news", "Task", "Next: in 40 min", "Mon, Wed at 8:00 AM"],
    ["4", "Call the bakery", "Reminder", "No further time", "Once"],
    ["2", "Stretch your back", "Reminder", "Paused", "Every day at 9:30 AM (Europe/Paris)"],
  ]);
  expect("the message under a name of its own", await page.textContent(`${item(1)} .message`), "Water the plants");
  expect("a message that is the name", await page.$(`${item(3)} .message`), null);
  if (shots) {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `reminders-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
  }

  // ---- Pause, resume, run now ----
  await click(3, "pause");
  expect("paused", row(3).paused, 1);
  expect("the paused one's place", (await shown()).map(([id]) => id), ["1", "4", "2", "3"]);
  await click(2, "resume");
  expect("resumed", row(2).paused, 0);
  if (!(row(2).nextAt > now)) fail(`the resumed daily reminder's next time: ${row(2).nextAt}`);
  await click(4, "run");
  expect("run now", sql("SELECT reminder, missed FROM pending ORDER BY reminder"), [{ reminder: 1, missed: 0 }, { reminder: 4, missed: 0 }]);
  expect("run's status", await page.textContent(`${item(4)} .when`), "Due now");
  expect("the page's notice", await page.textContent("#notice"), "Call the bakery is due now.");

  // ---- Edit: name, message, kind and a new interval; the notice goes with the edit ----
  await click(1, "edit");
  await page.fill(`${item(1)} .name-input`, "Garden");
  await page.fill(`${item(1)} .message-input`, "Water the garden");
  await page.selectOption(`${item(1)} select.mode`, "agent");
  await page.click(`${item(1)} .change-time`);
  if (shots) {
    await page.selectOption(`${item(1)} select.kind`, "weekly");
    await page.screenshot({ path: join(shots, "reminders-edit.png") });
    await page.selectOption(`${item(1)} select.kind`, "interval");
  }
  await page.fill(`${item(1)} input.minutes`, "45");
  await page.click(`${item(1)} button.save`);
  await settled();
  await waitFor(`${item(1)} .actions`);
  expect("the edited reminder", [row(1).message, JSON.parse(row(1).rule)], ["Water the garden", { kind: "interval", seconds: 2700 }]);
  expect("the edited name and kind", sql("SELECT name, mode FROM reminder_names JOIN task_modes USING(reminder) WHERE reminder=1"), [{ name: "Garden", mode: "agent" }]);
  expect("the edit's notice", sql("SELECT reminder FROM pending"), [{ reminder: 4 }]);
  expect("the edited entry", (await shown()).find(([id]) => id === "1"), ["1", "Garden", "Task", "Next: in 45 min", "Every 45 minutes"]);

  // A cancelled edit changes nothing.
  await click(4, "edit");
  await page.fill(`${item(4)} .message-input`, "Something else");
  await page.click(`${item(4)} button.cancel`);
  expect("the cancelled edit", row(4).message, "Call the bakery");

  // ---- A refusal of the core shows under its reminder, and the edit stays open ----
  await click(4, "edit");
  await page.fill(`${item(4)} .message-input`, "   ");
  await page.click(`${item(4)} button.save`);
  await waitFor(`#reminders-section .field-error[data-for="4"]:not(:empty)`);
  expect("the refusal", await page.textContent(`#reminders-section .field-error[data-for="4"]`), "A task must be 1 to 1000 characters");
  expect("the refused edit", [row(4).message, await page.inputValue(`${item(4)} .message-input`)], ["Call the bakery", "   "]);
  await page.click(`${item(4)} button.cancel`);

  // ---- Delete asks first ----
  const asks = windowAsks(page);
  await page.click(`${item(3)} button.remove`);
  const asked = await asks.answer("escape");
  expect("the question", [asked.title, asked.text, asked.confirm], ["Reminders", "Delete the reminder Sum up the news?", "Delete"]);
  expect("kept", sql("SELECT count(*) AS n FROM reminders WHERE id=3"), [{ n: 1 }]);
  await page.click(`${item(3)} button.remove`);
  await asks.answer("confirm");
  await settled();
  expect("deleted", sql("SELECT id FROM reminders ORDER BY id"), [{ id: 1 }, { id: 2 }, { id: 4 }]);
  await waitFor(item(3), "detached");

  // ---- A change made elsewhere is read again ----
  sql(`INSERT INTO reminders(id,pet,message,rule,next_at,request_key) VALUES (5,'pimsy','Tea','${interval(600)}',${now + 10 * MINUTE},'e')`);
  await page.evaluate(async () =>
    (await import("/assets/bridge.js")).invoke("edit_reminder", { id: 5, name: null, message: "Green tea", mode: "notify", schedule: null }),
  );
  await waitFor(`${item(5)}`);
  expect("the change from elsewhere", (await shown()).find(([id]) => id === "5")?.[1], "Green tea");

  // ---- The bubble: the notices due, acknowledged or snoozed by their revision ----
  sql(`DELETE FROM pending; INSERT INTO pending(id,reminder,due,missed,revision) VALUES (20,2,${now - 2 * MINUTE},1,1),(21,5,${now - MINUTE},0,3)`);
  const bubble = await page.context().newPage();
  await bubble.setViewportSize({ width: 380, height: 700 });
  const calls = [];
  bubble.on("request", (request) => {
    if (request.url().endsWith("/ipc/invoke")) calls.push(JSON.parse(request.postData() ?? "{}"));
  });
  await bubble.goto(app.bridge.windows.bubble);
  await bubble.waitForSelector("html[data-ready=true]", { timeout: WAIT_MS });
  const notices = await bubble.evaluate(async () => (await import("/assets/bridge.js")).invoke("resolve_reminders", { items: [], snooze: false }));
  const deliver = (list) => bubble.evaluate(async (list) => (await import("/assets/bubble.js")).events["reminders-due"](list), list);
  const cardTexts = () => bubble.$$eval("#bubble .notices .notice", (nodes) => nodes.map((node) => node.querySelector(".message").textContent));

  // A stale revision: the core refuses, the card says so and shows the notices as they stand.
  await deliver(notices.map((notice) => (notice.id === 21 ? { ...notice, revision: 2 } : notice)));
  await bubble.waitForSelector("#bubble[data-mode=reminder] .notices");
  expect("the card", await cardTexts(), ["Stretch your back", "Green tea"]);
  expect("a missed one", await bubble.$$eval("#bubble .notice.missed .due", (nodes) => nodes.length), 1);
  if (shots) await bubble.locator("#bubble").screenshot({ path: join(shots, "bubble-reminders.png") });
  await bubble.click("#bubble button.done");
  await bubble.waitForSelector("#bubble .message.error");
  expect("the refusal", await bubble.textContent("#bubble .message.error"), "The reminder changed. See the latest one");
  expect("nothing acknowledged", sql("SELECT count(*) AS n FROM pending"), [{ n: notices.length }]);
  expect("the card after the refusal", await cardTexts(), ["Stretch your back", "Green tea"]);

  // Snoozed: every notice goes, each reminder comes back in ten minutes, and the bubble is put away.
  const before = Date.now();
  await bubble.click("#bubble button.snooze");
  await app.until("the bubble put away", () => calls.some((call) => call.command === "hide_bubble"));
  const after = Date.now();
  expect("nothing pending", sql("SELECT count(*) AS n FROM pending"), [{ n: 0 }]);
  const snoozed = sql("SELECT snooze_at AS at FROM reminders WHERE id IN (2,5)");
  if (snoozed.length !== 2 || !snoozed.every(({ at }) => at >= before + 10 * MINUTE && at <= after + 10 * MINUTE)) {
    fail(`the snoozes: ${JSON.stringify(snoozed)} for a click between ${before} and ${after}`);
  }
  // An empty list from the clock after the last one is gone leaves the bubble closed.
  await deliver([]);

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
  console.log("ok: the reminders section listed, paused, resumed, ran, edited and deleted reminders, and the bubble snoozed its notices");
});
