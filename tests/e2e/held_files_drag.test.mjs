// End to end in a real browser: a pile held beside the pet dragged out of the pet page. The program runs
// headless on a fresh home; the store the page reads ("lab_load") holds a file and a stack of three.
// Pressing on a pile and moving a few points writes the drag's picture through the program
// ("lab_preview", which refuses anything but a small PNG) and asks for the drag ("lab_drag", held by the
// test) with the pile's files and that picture's path. The answer decides what the page says: the files
// were delivered, they are still here, the program may not read them; a released button says nothing.
// A press that does not move is no drag.
//
// Usage: node held_files_drag.test.mjs <path to quimbly>
import { fail, withQuimbly } from "./harness.mjs";

const REPORT = "/home/me/Documents/quarterly-report.pdf";
const PICTURES = ["/home/me/1.png", "/home/me/2.png", "/home/me/3.png"];
const STORE = {
  layoutVersion: 4,
  positions: {},
  state: {
    items: [
      { id: "a", kind: "file", paths: [REPORT], name: "quarterly-report.pdf", addedAt: 1, locked: false, snippet: false },
      { id: "b", kind: "stack", paths: PICTURES, name: "3 items", addedAt: 2, locked: false, snippet: false },
    ],
    lastRemoved: [],
  },
};

await withQuimbly({ windows: ["pet"] }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 440, height: 260 });
  const held = await app.holdCommands(page, (call) => call.command === "lab_load" || call.command === "lab_drag");
  await page.goto(app.bridge.windows.pet);
  await held.answer("lab_load", { ok: STORE });
  await page.waitForFunction(() => document.querySelectorAll("#held .pile").length === 2, null, { timeout: 20000 });

  // The stack hangs apart from the file, right of it; the file is pressed near its left edge.
  // A card redrawn while it is measured (a new layout from the core) has no box: it is measured again.
  const centre = (id) =>
    app.until(`the card ${id}`, async () => {
      const box = await page.locator(`#held .pile[data-id="${id}"]`).first().boundingBox();
      if (!box) return null;
      return id === "a" ? { x: box.x + 2, y: box.y + box.height / 2 } : { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    });
  const notice = () => page.evaluate(() => document.querySelector("#held .held-notice")?.textContent ?? null);

  // A press that stays put is a click, not a drag.
  let at = await centre("a");
  await page.mouse.move(at.x, at.y);
  await page.mouse.down();
  await page.mouse.move(at.x + 2, at.y + 2);
  await page.mouse.up();

  const cases = [
    { pile: "a", paths: [REPORT], reply: { ok: "Dropped" }, says: "Delivered the file" },
    { pile: "b", paths: PICTURES, reply: { ok: "Cancel" }, says: "The 3 files are still here" },
    { pile: "a", paths: [REPORT], reply: { error: "file_unreadable" }, says: "Can't read these files: allow reading other apps' files in Settings" },
    { pile: "b", paths: PICTURES, reply: { error: "drag gesture released" }, says: null },
    { pile: "a", paths: [REPORT], reply: { error: "the desktop refused to begin the drag" }, says: "Couldn't drag the files out" },
  ];
  for (const [index, c] of cases.entries()) {
    const quiet = index > 0 && cases[index - 1].says === null;
    if (!quiet) await page.evaluate(() => document.querySelector("#held .held-notice")?.remove());
    at = await centre(c.pile);
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    for (let step = 1; step <= 4; step++) await page.mouse.move(at.x + 5 * step, at.y + 3 * step);
    // A drag begins only once the one before has been answered.
    const call = await held.take("lab_drag");
    if (quiet && (await notice()) !== null) fail(`case ${index - 1}: said ${await notice()}`);
    if (held.called("lab_drag").length !== index + 1) fail(`case ${index}: ${held.called("lab_drag").length} drags asked for`);
    if (JSON.stringify(call.call.args.paths) !== JSON.stringify(c.paths)) fail(`case ${index}: dragged ${JSON.stringify(call.call.args.paths)}`);
    if (typeof call.call.args.icon !== "string" || !call.call.args.icon.endsWith("/file-transfer/drag-preview.png")) {
      fail(`case ${index}: the drag's picture is ${JSON.stringify(call.call.args.icon)}`);
    }
    await call.route.fulfill({ contentType: "application/json", body: JSON.stringify(c.reply) });
    await page.mouse.up();
    if (c.says !== null) {
      await page.waitForFunction((text) => document.querySelector("#held .held-notice")?.textContent === text, c.says, { timeout: 20000 })
        .catch(async () => fail(`case ${index}: says ${JSON.stringify(await notice())}, expected ${JSON.stringify(c.says)}`));
    }
  }
  if (held.called("lab_preview").length !== cases.length) fail(`${held.called("lab_preview").length} pictures written for ${cases.length} drags`);
  if (errors.length > 0) fail(`script errors: ${errors.join("; ")}`);
});
console.log("held_files_drag: ok");
