// End to end in a real browser: reminders that ring by themselves in `quimbly --headless`, with the
// companion switched on and the stand-in brain as its brain.
//  1. A question asked in the chat panel opens a topic.
//  2. A task made from that topic ("agent" mode) falls due: the reminder clock queues its run, starts
//     it, the brain carries it out as a scheduled chat turn, its answer lands in the same topic (the
//     panel shows it without being asked), and the bubble opens on its own in its reminder mode with the
//     answer as the notice; "Done" acknowledges it.
//  3. A plain reminder falls due: the bubble opens on it again, and a snooze sends it ten minutes on.
// The program's own clock runs: the clock passes at least every 5 s, so each step is waited for.
// With REMINDER_SHOTS set to a folder, the test leaves screenshots there of the chat panel with the
// task's answer and of the bubble showing it.
//
// Usage: node reminder_tasks.test.mjs <path to quimbly>
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { brainCalls, companionSwitchedOn, fail, withQuimbly } from "./harness.mjs";

const shots = process.env.REMINDER_SHOTS ?? null;
const QUESTION = "What is on my list today?";
const ANSWER = "Two things: water the plants and call the bakery.";
const SCENARIO = {
  "chat#1": [{ result: { text: "Let me keep an eye on it." } }],
  "chat#2": [{ result: { text: ANSWER, petAction: { action: "waving" } } }],
};

let record = "";
const options = {
  windows: ["chat", "bubble"],
  env: { COMPANION_BRAIN_SCENARIO: JSON.stringify(SCENARIO) },
  prepare: (app) => {
    companionSwitchedOn(app);
    record = join(app.folder("record"), "brain.jsonl");
    app.env.COMPANION_BRAIN_RECORD = record;
  },
};

await withQuimbly(options, async (app) => {
  const database = join(app.data, "brain", "shared-v1", "reminders.sqlite3");
  await app.until("the reminders database", () => existsSync(database));
  const sql = (statement) => JSON.parse(execFileSync("sqlite3", ["-json", database, statement], { encoding: "utf8" }) || "[]");
  const expect = (what, got, wanted) => {
    if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(wanted)}`);
  };

  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 400, height: 800 });
  const texts = (where, selector) => where.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
  const invoke = (command, args = {}) => page.evaluate(async ([c, a]) => (await import("/assets/bridge.js")).invoke(c, a), [command, args]);

  await app.until("the brain", () => app.processes().find((each) => each.comm.startsWith("companion-brai")));
  await page.goto(app.bridge.windows.chat);
  await page.waitForSelector("html[data-ready=true]", { timeout: 20000 });

  // ---- 1: a topic ----
  await page.fill(".composer textarea", QUESTION);
  await page.keyboard.press("Enter");
  await app.until("the first answer", async () => !(await page.$(".message.live")) && (await texts(page, ".message.pet .text")).length === 1);
  const topic = (await invoke("current_chat_topic")).id;

  // The bubble, as its window shows it.
  const bubble = await page.context().newPage();
  await bubble.setViewportSize({ width: 380, height: 700 });
  await bubble.goto(app.bridge.windows.bubble);
  await bubble.waitForSelector("html[data-ready=true]", { timeout: 20000 });

  // ---- 2: a task made in that topic falls due ----
  const now = Date.now();
  sql(`PRAGMA foreign_keys=ON;
    INSERT INTO reminders(id,pet,message,rule,next_at,paused,request_key) VALUES
      (1,'pimsy','Sum up my list','{"kind":"daily","hour":8,"minute":0,"zone":"Europe/Paris"}',${now},0,'t');
    INSERT INTO task_modes VALUES (1,'agent');
    INSERT INTO task_origins VALUES (1,${topic});`);

  await app.until("the task's answer in the chat panel", async () => (await texts(page, ".message.pet .text")).includes(ANSWER));
  expect("the topic's questions", await texts(page, ".message.user .text"), [QUESTION, "Sum up my list"]);
  const call = brainCalls(record, "chat")[1]?.params ?? {};
  expect("the task's call", [call.token, call.scheduled, call.taskZone, call.topic, call.text], ["scheduled-1", true, "Europe/Paris", topic, "Sum up my list"]);
  expect("the run", sql("SELECT status, result FROM task_runs"), [{ status: "done", result: ANSWER }]);

  await bubble.waitForSelector("#bubble[data-mode=reminder] .notices .notice", { timeout: 20000 });
  expect("the notice", await texts(bubble, "#bubble .notice .message"), [ANSWER]);
  if (shots) {
    await page.screenshot({ path: join(shots, "reminder-task-chat.png") });
    await bubble.locator("#bubble").screenshot({ path: join(shots, "reminder-task-bubble.png") });
  }
  await bubble.click("#bubble button.done");
  await app.until("the notice acknowledged", () => sql("SELECT count(*) AS n FROM pending")[0].n === 0);
  // The next time is tomorrow's, planned when the occurrence came.
  if (!(sql("SELECT next_at AS at FROM reminders WHERE id=1")[0].at > now)) fail("the task's next time was not planned");

  // ---- 3: a plain reminder rings and is snoozed ----
  sql(`INSERT INTO reminders(id,pet,message,rule,next_at,paused,request_key) VALUES
      (2,'pimsy','Stretch your back','{"kind":"interval","seconds":3600}',${Date.now()},0,'s');`);
  await app.until("the plain reminder in the bubble", async () => (await texts(bubble, "#bubble[data-mode=reminder] .notice .message")).includes("Stretch your back"));
  const before = Date.now();
  await bubble.click("#bubble button.snooze");
  await app.until("the snooze", () => sql("SELECT snooze_at AS at FROM reminders WHERE id=2")[0].at !== null);
  const snoozed = sql("SELECT snooze_at AS at FROM reminders WHERE id=2")[0].at;
  if (!(snoozed >= before + 10 * 60_000 && snoozed <= Date.now() + 10 * 60_000)) fail(`the snooze: ${snoozed}`);
  expect("nothing pending after the snooze", sql("SELECT count(*) AS n FROM pending"), [{ n: 0 }]);

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
  console.log("ok: a task ran by itself into its topic and rang in the bubble; a plain reminder rang and was snoozed");
});
