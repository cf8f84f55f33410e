// End to end in a real browser: start `quimbly` on a fresh home folder and open its pages in headless
// Chromium.
//
// A window without a page of its own yet (chat) reads the settings through `get_settings` and hears
// the events the core sends. The pet window's page draws the active pet from its sheet: pets are imported
// from packages drawn here, whose every cell holds a square of its own colour (red = row, green = column, the blue
// of its left half differs from its right half, so a flipped picture shows), and the test reads the
// drawn pixels back. The page's clock is Playwright's: time moves only when the test moves it. The
// pointer beyond the window comes as the core sends it ("pet-cursor", "lab-pointer"), handed to the
// page's event table.
//
// Usage: node pet_page.test.mjs <path to quimbly>
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fail, withQuimbly } from "./harness.mjs";
import { rgbaPicture } from "./png.mjs";

// ---- Pet packages ----------------------------------------------------------------------------------

const CELL_WIDTH = 192;
const CELL_HEIGHT = 208;
const USED_CELLS = [6, 8, 8, 4, 5, 8, 6, 6, 6, 8, 8];
// Each cell's square, in cell pixels; everything around it is transparent.
const SQUARE = { left: 48, top: 52, width: 96, height: 104 };
// Where the test reads the canvas: inside the square's left half (its right half when flipped).
const PROBE = { x: 72, y: 104 };

// A sheet of `rows` rows whose used cells hold a square coloured (10 + 20 × row, 10 + 25 × column,
// `blue`[0]) on its left half and blue `blue`[1] on its right half.
function sheet(rows, blue) {
  const picture = rgbaPicture(CELL_WIDTH * 8, CELL_HEIGHT * rows);
  for (let row = 0; row < rows; row++) {
    for (let column = 0; column < USED_CELLS[row]; column++) {
      for (let y = 0; y < SQUARE.height; y++) {
        for (let x = 0; x < SQUARE.width; x++) {
          const color = [10 + 20 * row, 10 + 25 * column, x < SQUARE.width / 2 ? blue[0] : blue[1], 255];
          picture.set(column * CELL_WIDTH + SQUARE.left + x, row * CELL_HEIGHT + SQUARE.top + y, color);
        }
      }
    }
  }
  return picture.png();
}

function writePackage(packages, name, files) {
  const folder = join(packages, name);
  for (const [path, bytes] of Object.entries(files)) {
    mkdirSync(join(folder, path, ".."), { recursive: true });
    writeFileSync(join(folder, path), bytes);
  }
  return folder;
}

// "plain": a version 1 pet (no gaze rows), shown unflipped. "gazer": a version 2 pet with an outfit,
// flipped and wearing the outfit by the settings written below.
const PLAIN = { blue: [250, 120] };
const GAZER = { blue: [200, 90] };
const NIGHT = { blue: [160, 60] };
let plainFolder;
let gazerFolder;

// ---- The program -------------------------------------------------------------------------------------

function prepare(app) {
  const packages = app.folder("packages");
  plainFolder = writePackage(packages, "plain", {
    "pet.json": JSON.stringify({ id: "plain", displayName: "Plain", spriteVersionNumber: 1, spritesheetPath: "spritesheet.png" }),
    "spritesheet.png": sheet(9, PLAIN.blue),
  });
  gazerFolder = writePackage(packages, "gazer", {
    "pet.json": JSON.stringify({
      id: "gazer",
      displayName: "Gazer",
      spriteVersionNumber: 2,
      spritesheetPath: "spritesheet.png",
      wardrobe: { outfits: [{ id: "night", displayName: "Night", spritesheetPath: "outfits/night.png" }] },
    }),
    "spritesheet.png": sheet(11, GAZER.blue),
    "outfits/night.png": sheet(11, NIGHT.blue),
  });

  // Settings from an earlier run: no pet yet, "gazer" flipped and in its night outfit once it comes.
  mkdirSync(app.data, { recursive: true });
  writeFileSync(
    join(app.data, "settings.json"),
    JSON.stringify({
      activeId: null,
      visible: true,
      petWardrobePreferences: { gazer: { outfit: "night" } },
      petHorizontalFlip: { gazer: true },
    }),
  );
}

await withQuimbly({ windows: ["pet", "quimbly", "snipcard", "bubble"], prepare }, async (app) => {
  const { bridge } = app;
  await app.until("the Quimbly window's URL on standard output", () => app.stdout.includes("http://127.0.0.1:"));
  const browser = await app.launchBrowser();

  // Everything a page asks for exists, its icon included.
  const missing = [];
  function watch(page, calls) {
    page.on("request", (request) => {
      if (request.url().endsWith("/ipc/invoke")) calls.push(JSON.parse(request.postData()));
    });
    page.on("pageerror", (error) => console.error("page error:", error));
    page.on("response", (response) => {
      if (response.status() === 404) missing.push(response.url());
    });
  }

  // ---- The plain page, for a window without its own page yet (shown here in the snip card's window,
  // whose label it takes): settings read, events heard ----
  {
    const page = await browser.newPage();
    const calls = [];
    watch(page, calls);
    await page.goto(bridge.windows.snipcard.replace("/snipcard.html", "/plain.html"));
    await page.waitForSelector("#settings[data-loaded=true]", { timeout: 20000 });
    if (!calls.some((call) => call.command === "get_settings")) fail("the page did not call get_settings");
    const settings = JSON.parse(await page.textContent("#settings"));
    if (settings.size !== 160 || !("activeId" in settings)) fail(`unexpected settings: ${JSON.stringify(settings)}`);
    if ((await page.textContent("#label")) !== "snipcard") fail("the page does not know its window label");

    // The core sends "library-changed" to every page after a settings change.
    await page.waitForSelector("body[data-connected=true]", { timeout: 20000 });
    const changed = await page.evaluate(async () => {
      const { invoke } = await import("/assets/bridge.js");
      const current = await invoke("get_settings");
      await invoke("save_settings", { settings: { ...current, theme: "night" } });
      return true;
    });
    if (!changed) fail("save_settings failed");
    await page.waitForSelector('li.event[data-event="library-changed"]', { timeout: 20000 });
    const text = await page.textContent('li.event[data-event="library-changed"]');
    if (!text.includes('"theme":"night"')) fail(`the event does not carry the new settings: ${text}`);

    const icon = await page.evaluate(async () => (await fetch("/assets/icon.png")).headers.get("content-type"));
    if (icon !== "image/png") fail(`the page's icon is not served as a PNG: ${icon}`);
    await page.close();
  }

  // ---- The pet window's page ----
  const page = await browser.newPage({ viewport: { width: 160, height: 174 } });
  const calls = [];
  watch(page, calls);
  // The page's time stands still until the test moves it; its random choices all come out 0 (the
  // behaviour's shortest pause, its first weighted action). Every timer and animation-frame request
  // is noted, to see that the page only wakes for a frame change.
  // (The clock runs from its install to the pause: the margin is for a loaded machine.)
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(60_000);
  await page.addInitScript(() => {
    Math.random = () => 0;
    window.__timers = { timeouts: [], intervals: 0, frames: 0 };
    const timeout = window.setTimeout;
    window.setTimeout = (handler, delay, ...rest) => {
      window.__timers.timeouts.push(delay);
      return timeout(handler, delay, ...rest);
    };
    const interval = window.setInterval;
    window.setInterval = (...args) => {
      window.__timers.intervals += 1;
      return interval(...args);
    };
    const frame = window.requestAnimationFrame;
    window.requestAnimationFrame = (callback) => {
      window.__timers.frames += 1;
      return frame(callback);
    };
  });
  await page.goto(bridge.windows.pet);
  await page.waitForSelector("html[data-ready=true]", { timeout: 20000 });
  if (!calls.some((call) => call.command === "get_state")) fail("the pet page did not read the state");
  if (!(await page.$eval("#pet", (canvas) => canvas.hidden))) fail("the pet page shows a pet while none is active");

  // The colour under the probe: which cell is drawn, and which half of its square.
  async function drawnCell(x = PROBE.x, y = PROBE.y) {
    const [red, green, blue, alpha] = await page.$eval(
      "#pet",
      (canvas, [x, y]) => [...canvas.getContext("2d").getImageData(x, y, 1, 1).data],
      [x, y],
    );
    if (alpha === 0) return "nothing";
    return `row ${(red - 10) / 20}, column ${(green - 10) / 25}, blue ${blue}`;
  }
  const cell = (row, column, blue) => `row ${row}, column ${column}, blue ${blue}`;
  async function expectCell(row, column, blue, what) {
    const drawn = await drawnCell();
    if (drawn !== cell(row, column, blue)) fail(`${what}: drew ${drawn}, expected ${cell(row, column, blue)}`);
  }
  // Moves the page's clock step by step; after each step the drawn cell must be the one given.
  async function expectTimeline(what, steps, blue) {
    let elapsed = 0;
    for (const [advance, row, column] of steps) {
      await page.clock.runFor(advance);
      elapsed += advance;
      await expectCell(row, column, blue, `${what} after ${elapsed} ms`);
    }
  }
  async function waitForPet(id) {
    await page.waitForSelector(`#pet[data-pet="${id}"]:not([hidden])`, { timeout: 20000 });
  }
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
  // Hands the page one event as the core sends it.
  async function deliver(event, payload) {
    await page.evaluate(async ([event, payload]) => (await import("/assets/pet.js")).events[event](payload), [event, payload]);
  }
  async function playAction(name) {
    const answer = await invoke("play_action", { action: name });
    if ("ok" in answer) return;
    // Until the core has the command, its event is handed to the page directly.
    if (answer.error !== "Command play_action not found") fail(`play_action failed: ${answer.error}`);
    await deliver("play-action", name);
  }

  // A version 1 pet arrives: the page draws its first idle frame, unflipped, and nothing around it.
  const imported = await invoke("import_pet", { path: plainFolder });
  if (!("ok" in imported)) fail(`import_pet failed: ${imported.error}`);
  await waitForPet("plain");
  await expectCell(0, 0, PLAIN.blue[0], "the first idle frame");
  if ((await drawnCell(4, 4)) !== "nothing") fail("the page draws around the pet");

  // Idle frames last their durations times the idle multiplier (6): 280, 110, 110, 140, 140, 320 ms.
  await expectTimeline(
    "the idle loop",
    [
      [1679, 0, 0],
      [1, 0, 1],
      [659, 0, 1],
      [1, 0, 2],
      [660, 0, 3],
      [840, 0, 4],
      [840, 0, 5],
      [1919, 0, 5],
      [1, 0, 0],
    ],
    PLAIN.blue[0],
  );

  // Over the pet the hover action ("waiting", durations 150 ms × 2) plays; away from it the pet idles
  // again. A version 1 sheet has no gaze rows, so the pointer beside the pet changes nothing.
  await page.mouse.move(80, 87);
  await expectTimeline("hovering", [[0, 6, 0], [299, 6, 0], [1, 6, 1]], PLAIN.blue[0]);
  await page.mouse.move(2, 2);
  await expectCell(0, 0, PLAIN.blue[0], "the pointer beside a version 1 pet");

  // A played action runs its row's durations (140, 140, 140, 280 ms) three times, then the pet idles.
  await playAction("waving");
  await page.waitForSelector('#pet[data-animation="waving"]', { timeout: 20000 });
  await expectTimeline(
    "waving",
    [
      [0, 3, 0],
      [139, 3, 0],
      [1, 3, 1],
      [280, 3, 3],
      [279, 3, 3],
      [1, 3, 0],
      [1399, 3, 3],
      [1, 0, 0],
    ],
    PLAIN.blue[0],
  );

  // The companion's motions: thinking loops "running" until the next motion; an ending motion plays the
  // action the answer chose; an error plays "failed"; a reminder plays the action it names.
  const motions = [
    [{ kind: "thinking", at: 1 }, 7, [[0, 7, 0], [120, 7, 1], [4100, 7, 1]]],
    [{ kind: "idle", action: "jumping", sleep: false }, 4, [[0, 4, 0], [140, 4, 1]]],
    [{ kind: "idle" }, 0, [[0, 0, 0]]],
    [{ kind: "error" }, 5, [[0, 5, 0], [140, 5, 1]]],
    [{ kind: "reminder", action: "review" }, 8, [[0, 8, 0], [150, 8, 1]]],
    [{ kind: "idle" }, 0, [[0, 0, 0]]],
  ];
  for (const [motion, , steps] of motions) {
    await deliver("companion-motion", motion);
    await expectTimeline(`the motion ${JSON.stringify(motion)}`, steps, PLAIN.blue[0]);
  }

  // Left alone, the pet plays a behaviour action after its pause (45 s at the least; the first
  // weighted action, "waving", with the random choices at 0).
  await page.clock.runFor(44999);
  if ((await drawnCell()).split(",")[0] !== "row 0") fail(`the pet left idle early: ${await drawnCell()}`);
  await expectTimeline("the behaviour action", [[1, 3, 0]], PLAIN.blue[0]);

  // A version 2 pet, flipped and in its night outfit by the settings: the gaze cell towards the pointer
  // is drawn mirrored from the outfit's sheet (the probe then reads the square's right half). Gaze
  // directions count clockwise from straight up, 0 to 7 in row 9 and 8 to 15 in row 10; the flip
  // mirrors them.
  // A pet that cannot look at the pointer never has the core follow the pointer closely.
  if (calls.some((call) => call.command === "lab_cursor_near" && call.args.near !== false)) {
    fail("a pet without gaze told the core the pointer is near");
  }
  if (!("ok" in (await invoke("import_pet", { path: gazerFolder })))) fail("import_pet of gazer failed");
  await waitForPet("gazer");
  const gazes = [
    [[2, 2], 9, 2], // top left: up-right in the unflipped picture
    [[158, 172], 10, 2], // bottom right: down-left
    [[158, 2], 10, 6], // top right: up-left
    [[2, 87], 9, 4], // left, level with the eyes: right
  ];
  for (const [[x, y], row, column] of gazes) {
    await page.mouse.move(x, y);
    await expectCell(row, column, NIGHT.blue[1], `the gaze towards (${x}, ${y})`);
  }
  await page.mouse.move(80, 87);
  await expectTimeline("hovering over the flipped pet", [[0, 6, 0], [300, 6, 1]], NIGHT.blue[1]);

  // The bubble's page, to see what the clicks on the pet bring.
  const bubble = await browser.newPage();
  await bubble.goto(bridge.windows.bubble);
  await bubble.waitForSelector("html[data-ready=true]", { timeout: 20000 });

  // A press that moves 4 pixels or less is a click (it opens the question box beside the pet, once no
  // second click came within 350 ms of the page's clock); past 4 pixels it is a drag: the window
  // follows through drag_pet, with the grabbed point, and the drop is sent once, last.
  const DOUBLE_CLICK_MS = 350;
  const dragCalls = () => calls.filter((call) => call.command === "drag_pet").map((call) => call.args);
  await page.mouse.down();
  await page.mouse.move(84, 87);
  if (dragCalls().length) fail(`a move within the drag threshold moved the window: ${JSON.stringify(dragCalls())}`);
  await page.mouse.move(90, 90);
  await page.mouse.move(100, 95);
  await page.mouse.up();
  await app.until("the drop", () => dragCalls().some((args) => args.release));
  const drags = dragCalls();
  const grabbed = drags.every((args) => args.grabX === 80 && args.grabY === 87);
  const released = drags.filter((args) => args.release).length === 1 && drags.at(-1).release === true;
  if (!grabbed || !released || drags.length < 2) fail(`unexpected drag_pet calls: ${JSON.stringify(drags)}`);
  const clicks = () => calls.filter((call) => call.command === "open_chat");
  if (clicks().length) fail("a drag counted as a click");
  await page.mouse.move(80, 87);
  await page.mouse.down();
  await page.mouse.up();
  await page.clock.runFor(DOUBLE_CLICK_MS - 1);
  if (clicks().length) fail("a click opened the question box before a second click could come");
  await page.clock.runFor(1);
  await app.until("the click", () => clicks().length);
  if (JSON.stringify(clicks()) !== JSON.stringify([{ command: "open_chat", args: { fromPet: true } }])) {
    fail(`unexpected click calls: ${JSON.stringify(clicks())}`);
  }
  // Every click is counted for the tips once the bubble has opened; the third brings the hint to
  // double-click the pet into the bubble, and it is told once.
  const counted = () => calls.filter((call) => call.command === "tips_pet_click").length;
  for (const click of [2, 3]) {
    await app.until(`click ${click - 1} counted`, () => counted() === click - 1);
    await page.mouse.down();
    await page.mouse.up();
    await page.clock.runFor(DOUBLE_CLICK_MS);
  }
  const hint = () => document.querySelector('#bubble[data-mode="tip"] .message')?.textContent === "Double-click me to give me a brain!";
  await bubble.waitForFunction(hint, null, { timeout: 20000 });
  const tips = JSON.parse(readFileSync(join(app.data, "brain", "shared-v1", "tips.json"), "utf8"));
  if (tips.petClicks !== 3 || !tips.told.includes("double-click")) fail(`tips.json after three clicks: ${JSON.stringify(tips)}`);
  await bubble.close();

  // Two clicks within the wait make a double-click, which no rule of this pet answers: it opens the
  // Quimbly window (the hint's promise), and the question box does not open.
  const opened = () => calls.filter((call) => call.command === "open_quimbly_from_pet");
  const chatsBefore = clicks().length;
  await page.mouse.dblclick(80, 87);
  await app.until("the double-click", () => opened().length);
  await page.clock.runFor(DOUBLE_CLICK_MS);
  if (JSON.stringify(opened()) !== JSON.stringify([{ command: "open_quimbly_from_pet", args: {} }])) {
    fail(`unexpected double-click calls: ${JSON.stringify(opened())}`);
  }
  if (clicks().length !== chatsBefore) fail("a double-click also opened the question box");

  // The page woke only for frame changes and the behaviour's pause: no animation frames, no intervals,
  // no timer shorter than the shortest frame (110 ms).
  const timers = await page.evaluate(() => window.__timers);
  const shortest = Math.min(...timers.timeouts);
  if (timers.frames || timers.intervals || shortest < 110) fail(`the page woke more often than its frames: ${JSON.stringify({ ...timers, shortest })}`);

  // The sheets came as the page's image loads them, not as Base64 through a command.
  if (calls.some((call) => call.command === "read_sprite")) fail("the page read a sheet through read_sprite");

  // Paused in the settings, the pet holds the picture it shows: time, actions and the pointer draw
  // nothing and set no timer. Resumed, it rests again: here it gazes at the pointer.
  async function savePaused(paused) {
    const current = await invoke("get_settings", {});
    if (!("ok" in current)) fail(`get_settings failed: ${current.error}`);
    const saved = await invoke("save_settings", { settings: { ...current.ok, paused } });
    if (!("ok" in saved)) fail(`save_settings failed: ${saved.error}`);
  }
  await savePaused(true);
  await page.waitForSelector('#pet[data-animation="paused"]', { timeout: 20000 });
  const held = await drawnCell();
  const timersWhenPaused = await page.evaluate(() => window.__timers.timeouts.length);
  await page.clock.runFor(60000);
  await playAction("waving");
  await page.mouse.move(2, 2);
  await page.clock.runFor(60000);
  if ((await drawnCell()) !== held) fail(`the paused pet drew ${await drawnCell()}, it showed ${held}`);
  const timersLater = await page.evaluate(() => window.__timers.timeouts.length);
  if (timersLater !== timersWhenPaused) fail("the paused pet set a timer");
  await savePaused(false);
  await page.waitForSelector('#pet[data-animation="gaze"]', { timeout: 20000 });
  await expectCell(9, 2, NIGHT.blue[1], "the gaze once resumed");

  // The pet's opaque shape goes to the core once per sheet and side: the first idle cell sampled every
  // 4 pixels, each row of the square one region (26 rows of 4 pixels), and the box around them, as
  // fractions of the cell. Both pets' squares stand at (48, 52), 96 × 104.
  const shapes = calls.filter((call) => call.command === "lab_pet_shape").map((call) => call.args);
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  const squareShape = (shape) =>
    ["x", "y", "width", "height"].every((k) => near(shape.bounds[k], { x: 0.25, y: 0.25, width: 0.5, height: 0.5 }[k])) &&
    shape.regions.length === 26 &&
    shape.regions.every((r, i) => near(r.x, 0.25) && near(r.width, 0.5) && near(r.y, (52 + 4 * i) / 208) && near(r.height, 4 / 208));
  if (shapes.length !== 2 || !shapes.every(squareShape)) fail(`unexpected lab_pet_shape calls: ${JSON.stringify(shapes).slice(0, 400)}`);

  // The phone's page gets the pet's picture from here: its first idle cell, a square PNG.
  const avatars = calls.filter((call) => call.command === "phone_avatar").map((call) => call.args.png);
  const isSquarePng = (png) => Array.isArray(png) && png.slice(0, 8).join() === "137,80,78,71,13,10,26,10" &&
    Buffer.from(png.slice(16, 24)).readUInt32BE(0) === 192 && Buffer.from(png.slice(16, 24)).readUInt32BE(4) === 192;
  if (avatars.length === 0 || !avatars.every(isSquarePng)) fail(`the phone's picture: ${JSON.stringify(avatars.map((png) => png?.slice(0, 24)))}`);

  // ---- The pointer beyond the window ("pet-cursor", screen points) ----
  // Within 480 pixels of the pet it is where the pet looks; beyond, the pet rests. The core hears
  // whether it is within 160 pixels (lab_cursor_near), only when that changes. The table's points are
  // relative to the pet's canvas, which stands at the window's corner on the screen.
  await page.mouse.move(-40, -40); // off the canvas: the page's own pointer events say no more
  const frame = await page.evaluate(() => {
    const box = document.querySelector("#pet").getBoundingClientRect();
    return { x: window.screenX + box.left, y: window.screenY + box.top };
  });
  const nearCalls = () => calls.filter((call) => call.command === "lab_cursor_near").map((call) => call.args.near);
  // Shown again, the pet heard where the page's own pointer was (near it): the core knows it is near.
  if (nearCalls().at(-1) !== true) fail(`before the table, lab_cursor_near was last told ${nearCalls().at(-1)}`);
  const nearBefore = nearCalls().length;
  const looks = [
    [[-100, 87], "gaze", [9, 4], true], // left, level with the eyes, 140 pixels from the pet: right (flipped)
    [[-300, 87], "gaze", [9, 4], false], // the same way, 340 pixels away
    [[80, -200], "gaze", [9, 0], false], // straight above
    [[300, 300], "gaze", [10, 2], false], // below right: down-left (flipped)
    [[-1000, 87], "idle", [0, 0], false], // too far to look at: the idle loop's first frame
    [[-100, 87], "gaze", [9, 4], true],
  ];
  for (const [[x, y], animation, [row, column], wanted] of looks) {
    await deliver("pet-cursor", { x: frame.x + x, y: frame.y + y });
    const shown = await page.$eval("#pet", (canvas) => canvas.dataset.animation);
    if (shown !== animation) fail(`the pointer at (${x}, ${y}): the pet shows ${shown}, expected ${animation}`);
    await expectCell(row, column, NIGHT.blue[1], `the pointer at (${x}, ${y})`);
    await app.until(`lab_cursor_near ${wanted} for (${x}, ${y})`, () => nearCalls().at(-1) === wanted);
  }
  if (JSON.stringify(nearCalls().slice(nearBefore)) !== JSON.stringify([false, true])) {
    fail(`lab_cursor_near was told ${JSON.stringify(nearCalls().slice(nearBefore))}, expected only the changes [false, true]`);
  }

  // A release the core saw ("lab-pointer", button up) ends a drag of the pet whose own release never
  // came, 500 ms later: the drop is sent once, and the page's late release sends nothing more.
  const CORE_RELEASE_MS = 500;
  const releases = () => dragCalls().filter((args) => args.release).length;
  const releasedBefore = releases();
  await page.mouse.move(80, 87);
  await page.mouse.down();
  await page.mouse.move(100, 100);
  await app.until("the drag", () => dragCalls().length > drags.length);
  await deliver("lab-pointer", { x: 100, y: 100, petX: 100, petY: 100, left: false, external: false, near: true });
  await page.clock.runFor(CORE_RELEASE_MS - 1);
  if (releases() !== releasedBefore) fail("the core's release ended the drag before the page's own could come");
  await page.clock.runFor(1);
  await app.until("the drop the core's release brought", () => releases() === releasedBefore + 1);
  await page.mouse.up();
  await page.clock.runFor(DOUBLE_CLICK_MS);
  if (releases() !== releasedBefore + 1) fail(`a drag ended ${releases() - releasedBefore} times`);
  if (clicks().length !== chatsBefore) fail("the drag ended by the core counted as a click");

  // The core's release can overtake the page's own moves (a quick drag): they still make the press a
  // drag, which the page's own release ends, once; it is no click.
  const quickBefore = releases();
  await page.mouse.move(80, 87);
  await page.mouse.down();
  await deliver("lab-pointer", { x: 100, y: 100, petX: 100, petY: 100, left: false, external: false, near: true });
  await page.mouse.move(100, 100);
  await page.mouse.up();
  await app.until("the quick drag's drop", () => releases() === quickBefore + 1);
  await page.clock.runFor(CORE_RELEASE_MS + DOUBLE_CLICK_MS);
  if (releases() !== quickBefore + 1) fail(`the quick drag ended ${releases() - quickBefore} times`);
  if (clicks().length !== chatsBefore) fail("a quick drag whose release the core saw first counted as a click");

  if (missing.length) fail(`a page asked for what does not exist: ${missing.join(", ")}`);

  console.log("ok: the Quimbly page heard its events; the pet page animated, flipped, gazed, dragged and paused the pet, followed the pointer beyond its window, and its third click brought the tip");
});
