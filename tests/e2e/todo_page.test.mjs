// End to end in a real browser: the Quimbly window's to-do section and the speech bubble's due to-dos
// against `quimbly --headless`, with the companion switched on and the stand-in brain as its brain.
//
// The user adds to-dos (a refusal of the core shows under the form), with a date, an alert time and a
// repeat (an empty date field reads "No date", never a date); drags one in front of another and one from the upcoming list into today's; completes one and
// opens it again, completes a repeating one (it moves on to its next day), renames one, starts a focus
// round on one and removes one. The planner asks the brain (a scenario answers with drafts around
// prose), the user edits a draft, leaves one out and adds the rest; a draft the core refuses stays with
// its refusal. A to-do made due in the store (the test's own write to the real database,
// as the to-do clock marks one) shows in the bubble's "due" card, whose answer snoozes it. Every check
// reads the core's own list (`todo_list`) besides what the page shows.
// With TODO_SHOTS set to a folder, the test leaves screenshots of the section there, light and dark, at
// 800 pixels of height.
//
// Usage: node todo_page.test.mjs <path to quimbly>
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { companionSwitchedOn, fail, withQuimbly } from "./harness.mjs";

const shots = process.env.TODO_SHOTS ?? null;
const REPLY =
  'Here is a plan:\n[{"title":"Pack   bags","day":"2030-01-03","time":"8:00","note":" passport! "},' +
  '{"title":"Book a taxi"},{"title":"  "},{"title":"Water the cat"}]\nHave a nice trip!';
const SCENARIO = {
  "translate#1": [{ result: { text: REPLY } }],
  "translate#2": [{ result: { text: '[{"title":"Sweep"},{"title":"Mop"},{"title":"Dust"}]' } }],
};

// The local day of the machine, as the core's to-dos count days.
function localDay(date = new Date()) {
  const two = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

const options = {
  windows: ["quimbly", "bubble"],
  env: { COMPANION_BRAIN_SCENARIO: JSON.stringify(SCENARIO) },
  prepare: (app) => companionSwitchedOn(app),
};

await withQuimbly(options, async (app) => {
  const database = join(app.data, "brain", "shared-v1", "todos.sqlite3");
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 900, height: 800 });
  const invoke = (command, args = {}) =>
    page.evaluate(async ([command, args]) => (await import("/assets/bridge.js")).invoke(command, args), [command, args]);
  const list = () => invoke("todo_list");
  const titles = async (group) => (await list()).filter((todo) => todo.group === group).map((todo) => todo.title);
  const shown = (group) => page.$$eval(`#todo-section ul[data-group=${group}] li.todo .title`, (nodes) => nodes.map((node) => node.textContent));
  const row = (title) => page.locator("#todo-section li.todo", { has: page.locator(".title", { hasText: title }) });
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const expectShown = async (what, group, wanted) => {
    await app.until(`${what}: ${JSON.stringify(wanted)} in ${group}`, async () => same(await shown(group), wanted)).catch(async () =>
      fail(`${what}: ${group} shows ${JSON.stringify(await shown(group))}, wanted ${JSON.stringify(wanted)}`),
    );
    const stored = await titles(group);
    if (!same(stored, wanted)) fail(`${what}: the core's ${group} is ${JSON.stringify(stored)}`);
  };
  const shoot = async (name) => {
    if (!shots) return;
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `${name}-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
  };
  const today = localDay();

  await page.goto(app.bridge.windows.quimbly);
  await page.waitForSelector("body[data-ready=true]", { timeout: 20000 });
  await invoke("open_quimbly");
  await page.click('nav button[data-section="todo"]');
  await page.waitForSelector("#todo-section .todo-add");
  await app.until("the empty lists", () => page.$("#todo-section [data-group=today] .empty"));

  // ---- Adding ----
  await page.click("#todo-add");
  await page.waitForSelector('#todo-section .field-error[data-for=add]:has-text("A to-do needs 1 to 200 characters")');
  const add = async ({ title, day = "", time = "", repeat = "" }) => {
    await page.fill("#todo-new-title", title);
    if (day) await page.fill("#todo-new-day", day);
    if (time) await page.fill("#todo-new-time", time);
    await page.selectOption("#todo-new-repeat", repeat);
    await page.click("#todo-add");
    await page.waitForSelector(`#todo-section li.todo .title:text-is("${title}")`);
  };
  // An empty date field reads "No date" (the grey date a browser draws in an empty one read as a
  // value), an empty time field "No alert"; while it is typed in, or holds a value, the words give way.
  const dateHint = (field = "#todo-new-day") =>
    page.$eval(field, (input) => {
      const words = input.closest(".date-field").querySelector(".no-date");
      return `${input.value}|${input.closest(".date-field").dataset.empty}|${getComputedStyle(words).visibility}|${words.textContent}`;
    });
  const hints = [
    ["the empty field", () => page.focus("#todo-new-title"), "|true|visible|No date"],
    ["typed in", () => page.focus("#todo-new-day"), "|true|hidden|No date"],
    ["a day chosen", () => page.fill("#todo-new-day", "2030-05-06"), "2030-05-06|false|hidden|No date"],
    ["left with a day", () => page.focus("#todo-new-title"), "2030-05-06|false|hidden|No date"],
    ["emptied again and left", async () => (await page.fill("#todo-new-day", ""), await page.focus("#todo-new-title")), "|true|visible|No date"],
  ];
  for (const [what, step, wanted] of hints) {
    await step();
    const got = await dateHint();
    if (got !== wanted) fail(`the date field, ${what}: ${got}`);
  }
  if ((await dateHint("#todo-new-time")) !== "|true|visible|No alert") fail(`the empty time field: ${await dateHint("#todo-new-time")}`);
  await add({ title: "Stretch", day: today, time: "07:30", repeat: "daily" });
  await add({ title: "Buy milk", day: today });
  await add({ title: "Call mum", day: today });
  await add({ title: "Fix the bike" });
  await add({ title: "Dentist", day: "2030-05-06", time: "14:15" });
  if ((await page.inputValue("#todo-new-title")) !== "" || (await page.inputValue("#todo-new-day")) !== "") fail("the form kept what was added");
  if ((await dateHint()) !== "|true|visible|No date") fail(`the date field after an add: ${await dateHint()}`);
  if ((await page.textContent('#todo-section .field-error[data-for=add]')) !== "") fail("the refusal stayed after an add");
  await expectShown("added", "today", ["Stretch", "Buy milk", "Call mum"]);
  await expectShown("added", "later", ["Fix the bike", "Dentist"]);
  const stretch = (await list()).find((todo) => todo.title === "Stretch");
  if (stretch.repeat !== "daily" || stretch.time !== "07:30" || stretch.day !== today) fail(`the stored to-do: ${JSON.stringify(stretch)}`);
  const meta = (await row("Stretch").locator(".meta").textContent()).replace(/\s/g, " ");
  if (!meta.includes("Alert at 7:30 AM") || !meta.includes("Every day")) fail(`the meta line of a repeating to-do: ${meta}`);
  if (!(await row("Dentist").locator(".meta").textContent()).includes("2030-05-06")) fail("an upcoming to-do's day is not shown");
  // A date the core refuses: the refusal under the form, nothing added.
  // A date field keeps only real dates: the core's own check is reached through the command.
  const refused = await invoke("todo_add", { fields: { title: "Bad", day: "2030-02-30", time: null, repeat: null } }).then(
    () => null,
    (error) => String(error),
  );
  if (!refused?.includes("That date, time or repeat is not valid")) fail(`a day that does not exist: ${refused}`);

  // ---- Reordering by dragging ----
  await row("Call mum").dragTo(row("Stretch"));
  await expectShown("dragged in front", "today", ["Call mum", "Stretch", "Buy milk"]);
  // From the upcoming list onto today's heading: last of today.
  await row("Fix the bike").dragTo(page.locator("#todo-section section[data-group=today] h3"));
  await expectShown("dragged across", "today", ["Call mum", "Stretch", "Buy milk", "Fix the bike"]);
  await expectShown("dragged across", "later", ["Dentist"]);
  // The buttons do the same without a mouse.
  await row("Fix the bike").locator("button.to-later").click();
  await expectShown("put off", "later", ["Dentist", "Fix the bike"]);

  // ---- Completing, reopening, renaming, removing ----
  await row("Buy milk").locator("input.complete").check();
  await expectShown("completed", "done", ["Buy milk"]);
  await page.waitForSelector('#notice:has-text("“Buy milk” is done.")');
  await row("Buy milk").locator("input.complete").uncheck();
  await expectShown("reopened", "done", []);
  await row("Stretch").locator("input.complete").check();
  await app.until("the repeating to-do moved on", async () => (await list()).find((todo) => todo.title === "Stretch")?.day !== today);
  const moved = (await list()).find((todo) => todo.title === "Stretch");
  if (moved.doneAt !== null || moved.group !== "later") fail(`a completed repeating to-do: ${JSON.stringify(moved)}`);
  await page.waitForSelector(`#notice:has-text("“Stretch” moves on to ${moved.day}.")`);

  await row("Call mum").locator("button.rename").click();
  await page.fill("#todo-section .rename-title", "Call   mum tonight");
  await page.press("#todo-section .rename-title", "Enter");
  await page.waitForSelector('#todo-section li.todo .title:text-is("Call mum tonight")');
  await row("Call mum tonight").locator("button.rename").click();
  await page.fill("#todo-section .rename-title", "   ");
  await page.press("#todo-section .rename-title", "Enter");
  await page.waitForSelector('#todo-section li.todo .field-error:has-text("A to-do needs 1 to 200 characters")');
  await page.press("#todo-section .rename-title", "Escape");
  await page.waitForSelector('#todo-section li.todo .title:text-is("Call mum tonight")');
  const stayed = await page.$$eval("#todo-section li.todo .field-error", (nodes) => nodes.map((node) => `${node.dataset.for}=${node.textContent}`).filter((text) => !text.endsWith("=")));
  if (stayed.length) fail(`a refusal stayed after the rename was given up: ${stayed}`);
  await row("Fix the bike").locator("button.remove").click();
  await app.until("removed", async () => !(await titles("later")).includes("Fix the bike"));
  await page.waitForSelector('#notice:has-text("“Fix the bike” was removed.")');

  // ---- The to-do the focus timer works on ----
  const mum = (await list()).find((todo) => todo.title === "Call mum tonight");
  await row("Call mum tonight").locator("button.focus").click();
  await page.waitForSelector('#notice:has-text("Focusing on “Call mum tonight”.")');
  await page.waitForSelector('#todo-section li.todo[data-focused=true] .badge.focused:text-is("In focus")');
  const focus = await invoke("todo_focus_state");
  if (focus.current?.id !== mum.id) fail(`the focused to-do: ${JSON.stringify(focus.current)}`);
  if ((await row("Call mum tonight").locator("button.focus").count()) !== 0) fail("the focused to-do offers to be focused on");
  if ((await page.locator("#todo-section li.todo[data-focused=true]").count()) !== 1) fail("more than one to-do shows as focused");

  // ---- Another change elsewhere reads the lists again, keeping what is typed ----
  await page.fill("#todo-new-title", "half typed");
  await invoke("todo_add", { fields: { title: "From elsewhere", day: null, time: null, repeat: null } });
  await page.waitForSelector('#todo-section li.todo .title:text-is("From elsewhere")');
  if ((await page.inputValue("#todo-new-title")) !== "half typed") fail("a change elsewhere lost what was typed");
  await page.fill("#todo-new-title", "");

  // ---- Planning with the brain ----
  await page.fill("#todo-plan-text", "  Trip to Oslo on Friday ");
  await page.click("#todo-section button.plan-split");
  await page.waitForSelector("#todo-section .drafts li.draft");
  const drafts = await page.$$eval("#todo-section li.draft", (nodes) =>
    nodes.map((node) => [
      node.querySelector(".draft-title").value,
      node.querySelector(".draft-day").value,
      node.querySelector(".draft-time").value,
      node.querySelector(".note")?.textContent ?? null,
    ]),
  );
  const wanted = [
    ["Pack bags", "2030-01-03", "08:00", "passport!"],
    ["Book a taxi", "", "", null],
    ["Water the cat", "", "", null],
  ];
  if (!same(drafts, wanted)) fail(`the drafts: ${JSON.stringify(drafts)}`);
  await shoot("todo-plan");
  await page.locator("#todo-section li.draft").nth(1).locator(".draft-title").fill("Book a taxi to the airport");
  await page.locator("#todo-section li.draft").nth(2).locator("input.keep").uncheck();
  await page.click("#todo-section button.add-drafts");
  await page.waitForSelector('#notice:has-text("2 to-dos added.")');
  if (await page.$("#todo-section .drafts")) fail("the drafts stayed after they were added");
  const planned = (await list()).filter((todo) => ["Pack bags", "Book a taxi to the airport", "Water the cat"].includes(todo.title));
  const plannedShort = planned.map((todo) => [todo.title, todo.day, todo.time]);
  if (!same(plannedShort, [["Pack bags", "2030-01-03", "08:00"], ["Book a taxi to the airport", null, null]])) {
    fail(`the planned to-dos: ${JSON.stringify(plannedShort)}`);
  }

  // A draft the core refuses stops the adding there: the ones before it are added, it stays with its
  // refusal and so do the ones after it, so nothing is added twice when the user tries again.
  await page.fill("#todo-plan-text", "Clean the flat");
  await page.click("#todo-section button.plan-break");
  await page.waitForSelector("#todo-section li.draft .draft-title >> nth=2");
  await page.locator("#todo-section li.draft").nth(1).locator(".draft-title").fill("  ");
  await page.click("#todo-section button.add-drafts");
  await page.waitForSelector('#todo-section li.draft .field-error:has-text("A to-do needs 1 to 200 characters")');
  const left = await page.$$eval("#todo-section li.draft .draft-title", (nodes) => nodes.map((node) => node.value));
  if (!same(left, ["  ", "Dust"])) fail(`the drafts left after a refusal: ${JSON.stringify(left)}`);
  await page.locator("#todo-section li.draft").nth(0).locator(".draft-title").fill("Mop the floor");
  await page.click("#todo-section button.add-drafts");
  await page.waitForSelector('#notice:has-text("2 to-dos added.")');
  const cleaning = (await list()).map((todo) => todo.title).filter((title) => ["Sweep", "Mop the floor", "Dust"].includes(title));
  if (!same(cleaning, ["Sweep", "Mop the floor", "Dust"])) fail(`the cleaning to-dos: ${JSON.stringify(cleaning)}`);

  // ---- A due to-do in the bubble ----
  const buy = (await list()).find((todo) => todo.title === "Buy milk");
  execFileSync("python3", [
    "-c",
    "import sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\ndb.execute('UPDATE todos SET due_since=1 WHERE id=?', (int(sys.argv[2]),))\ndb.commit()",
    database,
    String(buy.id),
  ]);
  await invoke("todo_add", { fields: { title: "Nudge", day: null, time: null, repeat: null } }); // "todos-changed"
  await page.waitForSelector('#todo-section li.todo[data-due=true] .title:text-is("Buy milk")');
  await shoot("todo-section");

  const bubble = await page.context().newPage();
  await bubble.setViewportSize({ width: 380, height: 600 });
  await bubble.goto(app.bridge.windows.bubble);
  await bubble.waitForSelector("html[data-ready=true]", { timeout: 20000 });
  await bubble.evaluate(async () => (await import("/assets/bubble.js")).events["bubble-open"]({ at: Date.now(), mode: "todo", todo: "due" }));
  await bubble.waitForSelector('#bubble[data-mode=todo] .todo-list li .todo-title:has-text("Buy milk")');
  if (shots) await bubble.locator("#bubble").screenshot({ path: join(shots, "bubble-due.png") });
  await bubble.click('#bubble button[data-action="snooze10"]');
  await app.until("the due to-do snoozed", async () => (await list()).find((todo) => todo.title === "Buy milk")?.due === false);
  const pending = await invoke("todo_pending");
  if (pending.length !== 0) fail(`still due after the answer: ${JSON.stringify(pending)}`);

  // Today's to-dos, and the pick of the to-do to focus on, whose button starts the round.
  const open = (kind) =>
    bubble.evaluate(async (kind) => (await import("/assets/bubble.js")).events["bubble-open"]({ at: Date.now(), mode: "todo", todo: kind }), kind);
  await open("today");
  await bubble.waitForSelector("#bubble .todo-body[data-todo=today] .todo-list li");
  const listed = await bubble.$$eval("#bubble .todo-list .todo-title", (nodes) => nodes.map((node) => node.firstChild.textContent));
  if (!same(listed, await titles("today"))) fail(`the bubble's today: ${JSON.stringify(listed)}`);
  await open("pick");
  const candidates = (await invoke("todo_focus_state")).candidates;
  await bubble.waitForSelector("#bubble .todo-pick button");
  const offered = await bubble.$$eval("#bubble .todo-pick button", (nodes) => nodes.map((node) => node.textContent));
  if (!same(offered, candidates.map((todo) => todo.title))) fail(`the bubble's pick: ${JSON.stringify(offered)}`);
  const picked = candidates.at(-1);
  await bubble.click(`#bubble .todo-pick button[data-id="${picked.id}"]`);
  await app.until("the picked to-do focused", async () => (await invoke("todo_focus_state")).current?.id === picked.id);

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
  console.log("todo page: ok");
});
