// End to end in a real browser: the pet window's page plays what its pet learned, against
// `quimbly --headless` on a fresh home.
//
// A pet is imported (its behaviour's random actions switched off, so that only its rules play), and its
// saved-action archive is given a layer by hand: two learned actions, "hop" (3 frames) and "spin"
// (4 frames, its 2nd and 3rd a loop), and a rule that plays "hop" every minute. The main window's
// "set_action_plan" then gives "spin" a plan: a double-click, and a daily time two minutes after the
// page's clock starts. The page hears the new layer in the snapshot and runs its rules on Playwright's
// clock, which moves only when the test moves it: "hop" plays its strip after a minute, frame by
// frame; "spin" plays at its minute, loops until the pet is clicked, then plays its exit; and a
// double-click plays it again.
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
  await page.clock.install({ time: start });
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
});
