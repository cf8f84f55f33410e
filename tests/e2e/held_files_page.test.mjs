// End to end in a real browser: the files held beside the pet on the pet page. The program runs
// headless on a fresh home; its holding area sends the page the pet's layout ("lab-layout"), which the
// page asks for when it starts. The store the page reads ("lab_load") is answered by the test with two
// held items, a file and a stack of three: each becomes a card where the core hangs its pile beside
// the pet, the pet's canvas stands where the layout puts it, and nothing is saved merely by reading.
//
// With HELD_SHOTS set to a folder, the test leaves screenshots of the pet with its piles there, light
// and dark.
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

await withQuimbly({ windows: ["pet"] }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 300, height: 260 });
  const held = await app.holdCommands(page, (call) => call.command === "lab_load");
  await page.goto(app.bridge.windows.pet);
  await held.answer("lab_load", { ok: STORE });
  await page.waitForFunction(() => document.querySelectorAll("#held .pile").length === 2, null, { timeout: 20000 });
  await page.waitForFunction(() => document.documentElement.style.getPropertyValue("--pet-width") !== "", null, { timeout: 20000 });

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
      };
    });
    return { x: px("--pet-x"), y: px("--pet-y"), width: px("--pet-width"), height: px("--pet-height"), canvas, piles };
  });
  // The pet's canvas is the pet cell at the layout's origin.
  if (Math.abs(seen.canvas.left - seen.x) > 0.5 || Math.abs(seen.canvas.width - seen.width) > 0.5) {
    fail(`the pet's canvas is not where the layout puts it: ${JSON.stringify(seen)}`);
  }
  // The piles hang from the body's top right (the whole cell here), 24 points in, each next one 4
  // points right and down; a card's corner is 8 left of and 4 above its point, 80 × 86.
  const expected = [
    { id: "a", left: seen.x + seen.width - 24 - 8, top: seen.y - 4, glyph: "PDF", name: "quarterly-report.pdf", stack: false, locked: false },
    { id: "b", left: seen.x + seen.width - 20 - 8, top: seen.y, glyph: "3", name: "3 files", stack: true, locked: true },
  ];
  expected.forEach((want, index) => {
    const pile = seen.piles[index];
    for (const key of ["id", "glyph", "name", "stack", "locked"]) {
      if (pile[key] !== want[key]) fail(`pile ${index}: ${key} is ${JSON.stringify(pile[key])}, expected ${JSON.stringify(want[key])}`);
    }
    if (Math.abs(pile.left - want.left) > 0.5 || Math.abs(pile.top - want.top) > 0.5) {
      fail(`pile ${index} stands at ${pile.left},${pile.top}, expected ${want.left},${want.top}`);
    }
    if (pile.width !== 80 || pile.height !== 86) fail(`pile ${index} is ${pile.width} × ${pile.height}, expected 80 × 86`);
  });
  if (held.called("lab_save").length > 0) fail("reading the held files saved them");
  if (errors.length > 0) fail(`script errors: ${errors.join("; ")}`);

  const shots = process.env.HELD_SHOTS;
  if (shots) {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `held-files-${scheme}.png`), omitBackground: true });
    }
  }
});
console.log("held_files_page: ok");
