// End to end in a real browser: the pet window's page plays what its pet learned, against
// `quimbly --headless` on a fresh home.
//
// A pet is imported (its behaviour's random actions switched off, so that only its rules play), and its
// saved-action archive is given a layer by hand: two learned actions, "hop" (3 frames) and "spin"
// (4 frames, its 2nd and 3rd a loop), and a rule that plays "hop" every minute. The main window's
// "set_action_plan" then gives "spin" a plan: a double-click, and a daily time two minutes after the
// page's clock starts. The page hears the new layer in the snapshot and runs its rules on Playwright's
// clock, which moves only when the test moves it: "hop" plays its strip after a minute, frame by
// frame; "spin" plays at its minute, loops until the pet is clicked, then plays its exit; a
// double-click plays it again; paused, the pet plays nothing. Then the triggers' own rules, on a rules
// object of the test's with its plays noted: chance and cooldown, one rule at a time, pet-idle (and the
// sleep after it), user idle and active, a clock time made up within its window, and the next clock
// time on days and hours.
//
// With PET_RULES_SHOTS set to a folder, the test leaves a screenshot of the spinning pet there.
//
// Usage: node pet_rules_page.test.mjs <path to quimbly>
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fail, withQuimbly } from "./harness.mjs";
import { rgbaPicture } from "./png.mjs";

const CELL_WIDTH = 192;
const CELL_HEIGHT = 208;
const PET = "learner";
const PROBE = { x: 96, y: 104 };
const HOP = { label: "Hop", durations: [100, 120, 140], red: 200 };
const SPIN = { label: "Spin", durations: [100, 100, 100, 100], loopFrames: [2, 3], red: 120 };

// A sheet of 9 rows of 8 cells, every cell a grey square.
function sheet() {
  const picture = rgbaPicture(CELL_WIDTH * 8, CELL_HEIGHT * 9);
  for (let row = 0; row < 9; row++) {
    for (let column = 0; column < 8; column++) {
      for (let y = 52; y < 156; y++) {
        for (let x = 48; x < 144; x++) picture.set(column * CELL_WIDTH + x, row * CELL_HEIGHT + y, [90, 90, 90, 255]);
      }
    }
  }
  return picture.png();
}

// A strip of `frames` cells: each a square of red `red`, green 10 + 40 × frame.
function strip(frames, red) {
  const picture = rgbaPicture(CELL_WIDTH * frames, CELL_HEIGHT);
  for (let frame = 0; frame < frames; frame++) {
    for (let y = 52; y < 156; y++) {
      for (let x = 48; x < 144; x++) picture.set(frame * CELL_WIDTH + x, y, [red, 10 + 40 * frame, 30, 255]);
    }
  }
  return picture.png();
}

let packageFolder;

function prepare(app) {
  packageFolder = join(app.folder("packages"), PET);
  mkdirSync(packageFolder, { recursive: true });
  writeFileSync(
    join(packageFolder, "pet.json"),
    JSON.stringify({ id: PET, displayName: "Learner", spriteVersionNumber: 1, spritesheetPath: "spritesheet.png", behavior: { enabled: false } }),
  );
  writeFileSync(join(packageFolder, "spritesheet.png"), sheet());
  mkdirSync(app.data, { recursive: true });
  writeFileSync(join(app.data, "settings.json"), JSON.stringify({ activeId: null, visible: true }));
}

await withQuimbly({ windows: ["pet"], prepare }, async (app) => {
  const { bridge } = app;
  await app.until("the pet window's URL on standard output", () => app.stdout.includes("http://127.0.0.1:"));
  const browser = await app.launchBrowser();
  const page = await browser.newPage({ viewport: { width: 192, height: 208 } });
  page.on("pageerror", (error) => console.error("page error:", error));
  // 2024-03-04 (a Monday) 08:58:30 in the page's time zone.
  const start = await page.evaluate(() => new Date(2024, 2, 4, 8, 58, 30).getTime());
  // The clock runs from its install to the pause: it starts a minute early, so that a loaded machine
  // cannot carry it past the time it pauses at.
  await page.clock.install({ time: start - 59_000 });
  await page.clock.pauseAt(start + 1000);
  await page.goto(bridge.windows.pet);
  await page.waitForSelector("html[data-ready=true]", { timeout: 20000 });

  async function invoke(command, args) {
    return page.evaluate(
      async ([command, args]) => {
        const { invoke } = await import("/assets/bridge.js");
        try {
          return { ok: await invoke(command, args) };
        } catch (error) {
          return { error: String(error) };
        }
      },
      [command, args],
    );
  }
  // The colour under the probe: which strip and frame is drawn ("hop 1"), or the sheet ("sheet").
  async function drawn() {
    const [red, green, , alpha] = await page.$eval(
      "#pet",
      (canvas, [x, y]) => [...canvas.getContext("2d").getImageData(x, y, 1, 1).data],
      [PROBE.x, PROBE.y],
    );
    if (alpha === 0) return "nothing";
    if (red === 90) return "sheet";
    const name = red === HOP.red ? "hop" : red === SPIN.red ? "spin" : `red ${red}`;
    return `${name} ${(green - 10) / 40}`;
  }
  async function expectDrawn(wanted, what) {
    const got = await drawn();
    if (got !== wanted) fail(`${what}: drew ${got}, expected ${wanted}`);
  }
  const animation = () => page.$eval("#pet", (canvas) => canvas.dataset.animation);
  async function waitForAnimation(name) {
    await page.waitForSelector(`#pet[data-animation="${name}"]`, { timeout: 20000 });
  }
  // Moves the clock step by step; after each step the drawn picture must be the one given.
  async function expectTimeline(what, steps) {
    for (const [advance, wanted] of steps) {
      await page.clock.runFor(advance);
      await expectDrawn(wanted, `${what} after ${advance} ms more`);
    }
  }

  // ---- The pet, and a layer written into its archive by hand ----
  const imported = await invoke("import_pet", { path: packageFolder });
  if (!("ok" in imported)) fail(`import_pet failed: ${imported.error}`);
  await page.waitForSelector(`#pet[data-pet="${PET}"]:not([hidden])`, { timeout: 20000 });
  await expectDrawn("sheet", "the pet before it learned anything");

  const custom = join(app.data, "pets", PET, "custom");
  mkdirSync(join(custom, "assets"), { recursive: true });
  writeFileSync(join(custom, "assets", "hop.png"), strip(HOP.durations.length, HOP.red));
  writeFileSync(join(custom, "assets", "spin.png"), strip(SPIN.durations.length, SPIN.red));
  const layer = {
    actions: {
      hop: { label: HOP.label, image: "assets/hop.png", durations: HOP.durations },
      spin: { label: SPIN.label, image: "assets/spin.png", durations: SPIN.durations, loopFrames: SPIN.loopFrames },
    },
    rules: [{ id: "hop-often", label: "Hop often", enabled: true, when: { type: "every", minutes: 1.0 }, do: [{ play: "hop" }] }],
  };
  writeFileSync(join(custom, "action-library.json"), JSON.stringify({ revision: 1, layer, items: [] }, null, 2));

  // ---- The main window sets spin's plan; refused plans change nothing ----
  const refused = await invoke("set_action_plan", { petId: PET, action: "spin", plan: { clock: { at: "*:00" } } });
  if (refused.error !== "Write the time as HH:MM, like 09:30") fail(`an hourly time was not refused: ${JSON.stringify(refused)}`);
  const unread = await invoke("set_action_plan", { petId: PET, action: "spin", plan: { weekly: true } });
  if (!("error" in unread)) fail("a plan with an unknown key was taken");
  const planned = await invoke("set_action_plan", { petId: PET, action: "spin", plan: { double: true, clock: { at: "09:00" } } });
  if (!("ok" in planned)) fail(`set_action_plan failed: ${planned.error}`);
  const state = await invoke("get_state", {});
  const rules = state.ok.custom[PET].layer.rules.map((rule) => rule.id);
  if (JSON.stringify(rules) !== JSON.stringify(["hop-often", "double-spin", "daily-spin"])) fail(`the layer's rules: ${JSON.stringify(rules)}`);

  // ---- Every minute, "hop" plays its strip frame by frame, once, then the pet idles ----
  // The page took the layer at 08:58:31 (its refresh); its minute starts there.
  await page.clock.runFor(60000);
  await waitForAnimation("hop");
  await expectTimeline("hop", [
    [0, "hop 0"],
    [99, "hop 0"],
    [1, "hop 1"],
    [120, "hop 2"],
    [140, "sheet"],
  ]);
  if ((await animation()) !== "idle") fail(`after hop the pet plays ${await animation()}`);

  // ---- At 09:00 "spin" plays: its entry, its loop until the pet is clicked, then its exit ----
  const now = await page.evaluate(() => Date.now());
  const nine = await page.evaluate(() => new Date(2024, 2, 4, 9, 0, 0).getTime());
  await page.clock.runFor(nine - now - 1);
  if ((await animation()) === "spin") fail("spin played before its minute");
  await page.clock.runFor(1);
  await waitForAnimation("spin");
  await expectTimeline("spin's loop", [
    [0, "spin 0"],
    [100, "spin 1"],
    [100, "spin 2"],
    [100, "spin 1"],
    [100, "spin 2"],
    [100, "spin 1"],
  ]);
  await page.mouse.click(PROBE.x, PROBE.y);
  await expectTimeline("spin's exit", [
    [100, "spin 2"],
    [100, "spin 3"],
    [100, "sheet"],
  ]);

  // ---- A double-click plays spin again (its rule replaces the click's question box) ----
  await page.mouse.dblclick(PROBE.x, PROBE.y);
  await waitForAnimation("spin");
  await expectDrawn("spin 0", "spin on a double-click");
  if (process.env.PET_RULES_SHOTS) {
    await page.clock.runFor(100);
    await page.screenshot({ path: join(process.env.PET_RULES_SHOTS, "pet-spin.png") });
  }

  // ---- Paused, the pet's rules wait with it: for two minutes nothing plays ----
  const settings = (await invoke("get_settings", {})).ok;
  const paused = await invoke("save_settings", { settings: { ...settings, paused: true } });
  if (!("ok" in paused)) fail(`pausing failed: ${paused.error}`);
  await waitForAnimation("paused");
  await page.clock.runFor(120000);
  if ((await animation()) !== "paused") fail(`the paused pet plays ${await animation()}`);

  // ---- The triggers' own rules, on a rules object of the test's: its plays are noted, each takes a
  // second ("long" two and a half minutes) of the page's clock ----
  await page.evaluate(async () => {
    const { createRules } = await import("/assets/pet_rules.js");
    window.ruleTest = {
      plays: [],
      start: Date.now(),
      make() {
        this.plays = [];
        this.start = Date.now();
        const at = () => (Date.now() - this.start) / 1000;
        this.rules = createRules({
          play: (name) => {
            this.plays.push(`${name}@${at()}`);
            return new Promise((resolve) => setTimeout(() => resolve(true), name === "long" ? 150000 : 1000));
          },
          sleep: () => this.plays.push(`sleep@${at()}`),
        });
        return this.rules;
      },
    };
  });
  const rulesDo = (body) => page.evaluate(body);
  async function expectPlays(what, wanted) {
    const got = await page.evaluate(() => window.ruleTest.plays);
    if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: played ${JSON.stringify(got)}, expected ${JSON.stringify(wanted)}`);
  }

  // Chance and cooldown, and one rule at a time.
  const answers = await rulesDo(async () => {
    const { clock } = await import("/assets/pet_rules.js");
    const rules = window.ruleTest.make();
    rules.load({
      rules: [
        { id: "cool", label: "c", enabled: true, when: { type: "event", event: "click" }, do: [{ play: "a" }], cooldownMinutes: 1 },
        { id: "maybe", label: "m", enabled: true, when: { type: "event", event: "drop" }, do: [{ play: "b" }], chance: 0.5 },
        { id: "off", label: "o", enabled: false, when: { type: "event", event: "drop" }, do: [{ play: "z" }] },
      ],
    }, "a");
    clock.random = () => 0.7;
    return [rules.event("drop"), rules.event("click"), rules.event("click")];
  });
  if (JSON.stringify(answers) !== "[false,true,false]") fail(`chance, then a rule while one runs: ${JSON.stringify(answers)}`);
  await page.clock.runFor(1000);
  const later = await rulesDo(async () => {
    const { clock } = await import("/assets/pet_rules.js");
    const { rules } = window.ruleTest;
    clock.random = () => 0.3;
    return [rules.event("click"), rules.event("drop")];
  });
  if (JSON.stringify(later) !== "[false,true]") fail(`the cooldown, then the chance: ${JSON.stringify(later)}`);
  await page.clock.runFor(59000);
  await rulesDo(() => window.ruleTest.rules.event("click"));
  await expectPlays("chance and cooldown", ["a@0", "b@1", "a@60"]);

  // Random rules join the pet's pool with their weights; drawn, the rule runs.
  const pool = await rulesDo(() => {
    window.ruleTest.rules.clear();
    const rules = window.ruleTest.make();
    rules.load({
      rules: [
        { id: "sometimes", label: "s", enabled: true, when: { type: "random", weight: 2.5 }, do: [{ play: "r" }] },
        { id: "never", label: "n", enabled: false, when: { type: "random", weight: 9 }, do: [{ play: "n" }] },
      ],
    }, "r");
    const choices = rules.randomChoices();
    return [choices.map(([, weight]) => weight), choices[0][0]()];
  });
  if (JSON.stringify(pool) !== "[[2.5],true]") fail(`the random rules' pool: ${JSON.stringify(pool)}`);
  await expectPlays("a random rule drawn", ["r@0"]);
  await page.clock.runFor(1000);

  // The pet left alone, the user away and the user at work.
  await rulesDo(() => {
    window.ruleTest.rules.clear();
    window.ruleTest.make().load({
      rules: [
        { id: "lazy", label: "l", enabled: true, when: { type: "pet-idle", minutes: 2, includeDefaultSleep: true }, do: [{ play: "c" }] },
        { id: "away", label: "a", enabled: true, when: { type: "idle", minutes: 3 }, do: [{ play: "d" }] },
        { id: "busy", label: "b", enabled: true, when: { type: "active", minutes: 2 }, do: [{ play: "e" }] },
      ],
    }, "b");
  });
  await page.clock.runFor(60000);
  await rulesDo(() => {
    window.ruleTest.rules.handled();
    window.ruleTest.rules.input();
  });
  await page.clock.runFor(120000); // the pet-idle rule comes two minutes after the pet was handled
  await page.clock.runFor(1000);
  await rulesDo(() => window.ruleTest.rules.input()); // two minutes of use
  await page.clock.runFor(1000);
  await rulesDo(() => window.ruleTest.rules.input()); // counted once
  await page.clock.runFor(180000); // three minutes without input
  await page.clock.runFor(300000); // a break of five minutes starts the count again
  await rulesDo(() => window.ruleTest.rules.input());
  await page.clock.runFor(120000);
  await rulesDo(() => window.ruleTest.rules.input());
  await expectPlays("pet-idle, idle and active", ["c@180", "sleep@181", "e@181", "d@362", "e@782"]);

  // A clock time that comes while another rule plays runs after it, within its window; one whose
  // window has passed by then does not.
  const clockStart = await rulesDo(() => {
    window.ruleTest.rules.clear();
    const rules = window.ruleTest.make();
    const due = new Date(Date.now() + 60000);
    const at = `${String(due.getHours()).padStart(2, "0")}:${String(due.getMinutes()).padStart(2, "0")}`;
    due.setSeconds(0, 0);
    rules.load({
      rules: [
        { id: "busy", label: "b", enabled: true, when: { type: "event", event: "hover" }, do: [{ play: "long" }] },
        { id: "late", label: "l", enabled: true, when: { type: "clock", at, windowMinutes: 1 }, do: [{ play: "x" }] },
        { id: "made-up", label: "m", enabled: true, when: { type: "clock", at, windowMinutes: 5 }, do: [{ play: "f" }, { wait: 500 }, { play: "g" }] },
      ],
    }, "c");
    rules.event("hover");
    return (due.getTime() - window.ruleTest.start) / 1000;
  });
  await page.clock.runFor(153000);
  await expectPlays("a clock time made up", ["long@0", "f@150", "g@151.5"]);
  if (clockStart <= 0 || clockStart > 60) fail(`the clock time was ${clockStart} s away`);

  // The next clock time: every day, on given days, and every hour.
  const times = await rulesDo(async () => {
    const { nextClockTime } = await import("/assets/pet_rules.js");
    const monday = new Date(2024, 2, 4, 9, 30, 0).getTime(); // a Monday
    const hours = (ms) => (ms === null ? null : (ms - monday) / 3600000);
    return [
      hours(nextClockTime({ at: "10:00" }, monday)),
      hours(nextClockTime({ at: "09:30" }, monday)),
      hours(nextClockTime({ at: "09:00", days: [1, 2, 3, 4, 5] }, monday)),
      hours(nextClockTime({ at: "09:00", days: [0, 6] }, monday)),
      hours(nextClockTime({ at: "*:45" }, monday)),
      hours(nextClockTime({ at: "09:00", days: [] }, monday)),
      hours(nextClockTime({ at: "24:00" }, monday)),
    ];
  });
  if (JSON.stringify(times) !== JSON.stringify([0.5, 24, 23.5, 119.5, 0.25, null, null])) fail(`the next clock times: ${JSON.stringify(times)}`);

  // The focus timer's changes as the rules' events: which moments bring which, in the order offered.
  const focus = await rulesDo(async () => {
    const { focusEvents } = await import("/assets/pet_rules.js");
    const change = (moment, phase) => focusEvents({ moment, state: { phase } });
    return [
      change("Started", "focus"),
      change("BreakOver", "focus"),
      change("BreakOver", "rested"),
      change("Finished", "done"),
      change("FinishedAway", "break"),
      change("BreakStarted", "break"),
      change("Paused", "focus"),
      change(null, "idle"),
      focusEvents(null),
    ];
  });
  const wantedFocus = [["focus-start"], ["focus-start"], [], ["focus-done"], ["focus-done", "break-start"], ["break-start"], [], [], []];
  if (JSON.stringify(focus) !== JSON.stringify(wantedFocus)) fail(`the focus timer's events: ${JSON.stringify(focus)}`);
});
