// End to end in a real browser: the files held beside the pet on the pet page. The program runs
// headless on a fresh home; its holding area sends the page the pet's layout ("lab-layout"), which the
// page asks for when it starts. The store the page reads ("lab_load") is answered by the test with two
// held items, a file and a stack of three: each becomes a card where the core hangs its pile beside
// the pet, the pet's canvas stands where the layout puts it, and nothing is saved merely by reading.
// The page tells the core where its piles are ("lab_regions"); the pile opens into a panel when asked
// ("lab_expand", as the tray's "Show held files" asks, or a right click) and while the pointer rests on it, and closes
// on "lab-collapse", on Escape, and a moment after the pointer left what it opened. The page's clock is
// Playwright's: time moves only when the test moves it.
//
// With HELD_SHOTS set to a folder, the test leaves screenshots of the pet with its piles there, light
// and dark, collapsed and open.
//
// Usage: node held_files_page.test.mjs <path to quimbly>
import { join } from "node:path";
import { fail, withQuimbly } from "./harness.mjs";

const STORE = {
  layoutVersion: 4,
  positions: {},
  state: {
    items: [
      { id: "a", kind: "file", paths: ["/home/me/Documents/quarterly-report.pdf"], name: "quarterly-report.pdf", addedAt: 1, locked: false, snippet: false },
      { id: "b", kind: "stack", paths: ["/home/me/1.png", "/home/me/2.png", "/home/me/3.png"], name: "3 items", addedAt: 2, locked: true, snippet: false },
    ],
    lastRemoved: [],
  },
};

const CARD = { width: 80, height: 86 };

await withQuimbly({ windows: ["pet"] }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 300, height: 260 });
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(60_000);
  const held = await app.holdCommands(page, (call) => call.command === "lab_load" || call.command === "phone_send");
  await page.goto(app.bridge.windows.pet);
  await held.answer("lab_load", { ok: STORE });
  await page.waitForFunction(() => document.querySelectorAll("#held .pile").length === 2, null, { timeout: 20000 });
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--pet-width") !== "", null, { timeout: 20000 });
  // The pet's shape from its sheet moves where the piles hang: the page follows the core's newest layout
  // (the core holds none of the test's items, so the page hangs them by the pet's body).
  await app.until("the pet's shape", () => held.called("lab_pet_shape").length > 0);
  const layout = await app.until("the piles where the newest layout hangs them", () =>
    page.evaluate(async () => {
      const { invoke } = await import("/assets/bridge.js");
      const layout = await invoke("lab_geometry");
      const first = document.querySelector("#held .pile")?.getBoundingClientRect();
      if (!first || !layout) return null;
      const { origin, pet } = layout;
      const x = origin.x + pet.width * (pet.body.x + pet.body.width) - 24 - 8;
      const y = origin.y + pet.height * pet.body.y - 4;
      return Math.abs(first.left - x) < 0.5 && Math.abs(first.top - y) < 0.5 ? layout : null;
    }),
  );

  const seen = await page.evaluate(() => {
    const root = document.documentElement.style;
    const px = (name) => parseFloat(root.getPropertyValue(name));
    const canvas = document.querySelector("#pet").getBoundingClientRect();
    const piles = [...document.querySelectorAll("#held .pile")].map((pile) => {
      const box = pile.getBoundingClientRect();
      return {
        id: pile.dataset.id,
        left: box.left,
        top: box.top,
        width: box.width,
        height: box.height,
        glyph: pile.querySelector(".glyph").textContent,
        name: pile.querySelector(".name").textContent,
        stack: pile.classList.contains("stack"),
        locked: pile.classList.contains("locked"),
        title: pile.title,
      };
    });
    return { x: px("--pet-x"), y: px("--pet-y"), width: px("--pet-width"), height: px("--pet-height"), canvas, piles };
  });
  // The pet's canvas is the pet cell at the layout's origin.
  if (Math.abs(seen.canvas.left - seen.x) > 0.5 || Math.abs(seen.canvas.width - seen.width) > 0.5) {
    fail(`the pet's canvas is not where the layout puts it: ${JSON.stringify(seen)}`);
  }
  // The piles hang from the body's top right, 24 points in, the next one apart from it, a card's width
  // and 4 points further right; a card's corner is 8 left of and 4 above its point, 80 × 86.
  const body = layout.pet.body;
  const hangX = seen.x + seen.width * (body.x + body.width) - 24;
  const hangY = seen.y + seen.height * body.y;
  const expected = [
    { id: "a", left: hangX - 8, top: hangY - 4, glyph: "PDF", name: "quarterly-report.pdf", stack: false, locked: false, title: "quarterly-report.pdf" },
    { id: "b", left: hangX + 84 - 8, top: hangY - 4, glyph: "3", name: "3 files", stack: true, locked: true, title: "1.png\n2.png\n3.png" },
  ];
  expected.forEach((want, index) => {
    const pile = seen.piles[index];
    for (const key of ["id", "glyph", "name", "stack", "locked", "title"]) {
      if (pile[key] !== want[key]) fail(`pile ${index}: ${key} is ${JSON.stringify(pile[key])}, expected ${JSON.stringify(want[key])}`);
    }
    if (Math.abs(pile.left - want.left) > 0.5 || Math.abs(pile.top - want.top) > 0.5) {
      fail(`pile ${index} stands at ${pile.left},${pile.top}, expected ${want.left},${want.top}`);
    }
    if (pile.width !== CARD.width || pile.height !== CARD.height) fail(`pile ${index} is ${pile.width} × ${pile.height}, expected 80 × 86`);
  });
  for (const command of ["lab_save", "lab_hold", "lab_remove", "lab_undo", "lab_lock"]) {
    if (held.called(command).length > 0) fail(`reading the held files changed them (${command})`);
  }

  // ---- Where the piles are, told to the core ----
  // The last regions sent are the piles' cards (and the open panel), in the page's points with the
  // layout's origin; the core shifts them by the origin, so they stand relative to the pet. Opening the
  // panel grows the window, which moves the pet in it: the page tells the new places.
  const lastRegions = () => held.called("lab_regions").at(-1)?.args;
  const shownBoxes = () =>
    page.evaluate(() => {
      const box = (node) => {
        const r = node.getBoundingClientRect();
        return { x: r.left, y: r.top, width: r.width, height: r.height };
      };
      const style = document.documentElement.style;
      return {
        boxes: [...document.querySelectorAll("#held > .pile, #held > .held-panel")].map(box),
        origin: { x: parseFloat(style.getPropertyValue("--pet-x")), y: parseFloat(style.getPropertyValue("--pet-y")) },
      };
    });
  const close = (a, b) => ["x", "y", "width", "height"].every((k) => !(k in a) || Math.abs(a[k] - b[k]) < 0.5);
  const regionsSay = async (what, open, count) => {
    let last = null;
    try {
      await app.until(`lab_regions ${what}`, async () => {
        const args = lastRegions();
        const shown = await shownBoxes();
        last = { args, shown };
        return (
          args?.open === open &&
          shown.boxes.length === count &&
          args.regions.length === count &&
          args.regions.every((region, i) => close(region, shown.boxes[i])) &&
          close(args.origin, shown.origin)
        );
      });
    } catch (error) {
      fail(`${error.message}: ${JSON.stringify(last)}`);
    }
  };
  await regionsSay("for the collapsed piles", false, 2);
  const regionCalls = held.called("lab_regions").length;

  // The open panel: its box, the rows it lists (in the store's order, their names) and how it was opened.
  const panel = () =>
    page.evaluate(() => {
      const shown = document.querySelector("#held .held-panel");
      if (!shown) return { open: document.querySelector("#held").dataset.open, box: null };
      const box = shown.getBoundingClientRect();
      return {
        open: document.querySelector("#held").dataset.open,
        box: { x: box.left, y: box.top, width: box.width, height: box.height },
        title: shown.querySelector(".held-title").textContent,
        names: [...shown.querySelectorAll(".held-row .name")].map((name) => name.textContent),
      };
    });
  async function deliver(event, payload) {
    await page.evaluate(async ([event, payload]) => (await import("/assets/held_files.js")).heldEvents[event](payload), [event, payload]);
  }
  const shots = process.env.HELD_SHOTS;
  async function shoot(name) {
    if (!shots) return;
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `held-files-${name}-${scheme}.png`), omitBackground: true });
    }
  }
  await shoot("collapsed");

  // ---- Asked to show the held files (the command the tray's entry sends the same event as) ----
  const expanded = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("lab_expand"));
  if (expanded !== null) fail(`lab_expand answered ${JSON.stringify(expanded)}`);
  await page.waitForSelector("#held .held-panel", { timeout: 20000 });
  const pinned = await panel();
  if (pinned.open !== "pinned" || pinned.title !== "Held files" || JSON.stringify(pinned.names) !== JSON.stringify(["quarterly-report.pdf", "3 files"])) {
    fail(`the panel lab_expand opened: ${JSON.stringify(pinned)}`);
  }
  await regionsSay("with the panel open", true, 3);
  await shoot("open");
  // Pinned, it stays while time passes and the pointer goes elsewhere.
  await page.mouse.move(2, 250);
  await page.clock.runFor(5000);
  if ((await panel()).open !== "pinned") fail("the pinned panel closed by itself");

  // Closing, as a table: how the panel was opened, what closes it.
  const closings = [
    ["a press outside (lab-collapse)", "pinned", () => deliver("lab-collapse", null)],
    ["Escape", "pinned", () => page.keyboard.press("Escape")],
    ["the pointer leaving what it opened, after 500 ms", "hover", async () => {
      await page.mouse.move(2, 250);
      await page.clock.runFor(499);
      if ((await panel()).open !== "hover") fail("the panel the pointer opened closed before 500 ms");
      await page.clock.runFor(1);
    }],
    ["a press outside what the pointer opened", "hover", () => deliver("lab-collapse", null)],
  ];
  for (const [what, how, close] of closings) {
    if (how === "pinned") {
      await deliver("lab-expand", true);
    } else {
      // The pointer comes to the first pile and stays on the panel's rows: it stays open.
      // The window shrinks after the last closing, and the piles move with the core's new layout: the
      // pointer goes where the pile stands once it has stopped moving.
      await app.until("the pile where the pointer rests opens", async () => {
        await page.mouse.move(2, 250);
        const [pile] = (await shownBoxes()).boxes;
        await page.mouse.move(pile.x + 10, pile.y + 10);
        const [still] = (await shownBoxes()).boxes;
        if (still.x !== pile.x || still.y !== pile.y) return false;
        if ((await panel()).open !== "hover") fail(`the pointer on the pile did not open it: ${JSON.stringify(await panel())}`);
        return true;
      });
      await regionsSay("with the panel the pointer opened", true, 3);
      // The window grows around the open panel: until the core's new layout has moved everything into
      // the page, the panel may stand above or left of it, where the pointer would leave the page.
      const opened = await app.until("the open panel inside the page", async () => {
        const shown = await panel();
        return shown.box && shown.box.x >= 0 && shown.box.y >= 0 ? shown : null;
      });
      await page.mouse.move(opened.box.x + 20, opened.box.y + 40);
      await page.clock.runFor(2000);
      if ((await panel()).open !== "hover") fail("the panel under the pointer closed");
    }
    if ((await panel()).open !== how) fail(`before ${what}: the panel is ${(await panel()).open}, expected ${how}`);
    await close();
    const after = await panel();
    if (after.open !== "no" || after.box) fail(`${what} left the panel ${after.open}`);
    await regionsSay(`after ${what}`, false, 2);
  }
  // A right click on a pile opens the panel for good, on that item, in place of the pet's own menu.
  await page.evaluate(() => window.addEventListener("contextmenu", (event) => (window.menuRefused = event.defaultPrevented)));
  // The window shrinks after the last closing and the piles move with the core's new layout, which may
  // come between reading where the pile is and the click: a click that missed a pile that moved is made
  // again where it now stands; one that missed a pile standing still fails.
  await app.until("a right click on the pile", async () => {
    const [before] = (await shownBoxes()).boxes;
    await page.mouse.click(before.x + 2, before.y + before.height / 2, { button: "right" });
    const clicked = await page.evaluate(() => ({ refused: window.menuRefused, focus: document.activeElement?.dataset.id, open: document.querySelector("#held").dataset.open }));
    if (JSON.stringify(clicked) === JSON.stringify({ refused: true, focus: "a", open: "pinned" })) return true;
    const [after] = (await shownBoxes()).boxes;
    if (close(before, after)) fail(`a right click on the pile: ${JSON.stringify(clicked)}`);
    return false;
  });
  // The press outside that collapses the pile is made away from the piles, as the user's is: collapsed
  // under a pointer that stays on it, the pile would be entered again and open on hover.
  await page.mouse.move(2, 250);
  await deliver("lab-collapse", null);
  await app.until("the panel closed", async () => (await panel()).open === "no");
  // "lab-expand" without true opens nothing.
  await deliver("lab-expand", null);
  if ((await panel()).open !== "no") fail("lab-expand without true opened the panel");
  if (held.called("lab_regions").length <= regionCalls) fail("opening the panel told the core nothing");

  // ---- A row of the open panel puts its files on the phone's page ----
  // Its button shows while the pointer is on the row; pressing it drags nothing out. The page says how
  // many files wait on the phone, or what the core answered when it refused.
  const noticeSays = (text) =>
    page.waitForFunction((text) => document.querySelector("#held .held-notice")?.textContent === text, text, { timeout: 20000 }).catch(async () =>
      fail(`the notice says ${JSON.stringify(await page.evaluate(() => document.querySelector("#held .held-notice")?.textContent ?? null))}, expected ${JSON.stringify(text)}`),
    );
  await page.mouse.move(2, 250);
  await deliver("lab-expand", true);
  const stackButton = page.locator('#held .held-panel .held-row[data-id="b"] .to-phone');
  const buttonOpacity = () => page.evaluate(() => getComputedStyle(document.querySelector('#held .held-panel .held-row[data-id="b"] .to-phone')).opacity);
  if ((await buttonOpacity()) !== "0") fail("the phone button shows before the pointer is on its row");
  await page.locator('#held .held-panel .held-row[data-id="b"]').hover();
  if ((await buttonOpacity()) !== "1") fail("the phone button does not show with the pointer on its row");
  if ((await stackButton.getAttribute("aria-label")) !== "Send to phone") fail("the phone button has no name");
  const sends = [
    { reply: { ok: { open: true, sent: 3 } }, says: "3 files are waiting on your phone's page" },
    { reply: { error: "The chosen files are no longer there." }, says: "The chosen files are no longer there." },
  ];
  for (const send of sends) {
    await stackButton.click();
    const call = await held.answer("phone_send", send.reply);
    if (JSON.stringify(call.args) !== JSON.stringify({ paths: ["/home/me/1.png", "/home/me/2.png", "/home/me/3.png"] })) {
      fail(`phone_send was asked with ${JSON.stringify(call.args)}`);
    }
    await noticeSays(send.says);
  }
  if (held.called("lab_preview").length > 0 || held.called("lab_drag").length > 0) fail("pressing the phone button dragged the card out");
  await deliver("lab-collapse", null);


  const glowing = () => page.evaluate(() => document.documentElement.classList.contains("drag-near"));
  await deliver("file-transfer-drag", true);
  if (!(await glowing())) fail("a drag near the pet did not make it glow");
  await deliver("file-transfer-drag", false);
  if (await glowing()) fail("the pet still glows after the drag left");

  if (errors.length > 0) fail(`script errors: ${errors.join("; ")}`);
});
console.log("held_files_page: ok");
