// End to end in a real browser: the region picker of a screen snip against `quimbly --headless`, whose
// in-process desktop has one display of 1920 × 1080 showing a known picture.
//
// The page alone, its calls held: a drag sends the rectangle as fractions of the page with the page's
// generation; a slip under 3 pixels sends nothing; holding Space moves the rectangle; "Whole screen"
// sends the whole page; Escape and a right click cancel; the hint says which snip it is.
// Then with the core: a chat snip started with a draft opens its overlay (generation 1), the drag
// finishes it, and the chat panel holds the cut-out picture (as PNG, of the dragged size) and the draft;
// a second finish does nothing.
//
// With SNIP_SHOTS set to a folder, the test leaves screenshots of the picker there, light and dark.
//
// Usage: node snip_page.test.mjs <path to quimbly>
import { join } from "node:path";
import { companionSwitchedOn, fail, withQuimbly } from "./harness.mjs";

const shots = process.env.SNIP_SHOTS;

function expect(what, got, wanted) {
  if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: got ${JSON.stringify(got)}, wanted ${JSON.stringify(wanted)}`);
}

const options = {
  windows: ["quimbly"],
  env: { COMPANION_BRAIN_SCENARIO: JSON.stringify({ visionInfo: [{ result: { canSee: true } }] }) },
  prepare: (app) => companionSwitchedOn(app),
};

await withQuimbly(options, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 1920, height: 1080 });
  const address = new URL(app.bridge.windows.quimbly);
  const secret = new URLSearchParams(address.hash.slice(1)).get("secret");
  const overlay = (generation, mode = "", display = 1) =>
    `${address.origin}/snip.html?snip=${generation}${mode}#window=snip-${generation}-${display}&secret=${secret}`;
  const held = new Set(["finish_snip", "cancel_snip"]);
  let holding = true;
  const calls = await app.holdCommands(page, (call) => holding && held.has(call.command));
  const open = async (url) => {
    await page.goto(url);
    await page.waitForFunction(() => document.querySelector(".full")?.textContent !== "", null, { timeout: 20000 });
  };
  const drag = async (from, to, between = []) => {
    await page.mouse.move(...from);
    await page.mouse.down();
    for (const step of between) await step();
    await page.mouse.move(...to, { steps: 4 });
    await page.mouse.up();
  };
  // The next held call of `command`, answered with null.
  const next = async (command) => calls.answer(command, { ok: null });

  // ---- The page alone ----
  await open(overlay(7));
  expect("the hint", await page.textContent(".hint"), "Drag to select an area. Press Esc to cancel");
  expect("the button", await page.textContent(".full"), "Whole screen");
  expect("the title", await page.title(), "Quimbly · Select area");
  if (shots) {
    await page.mouse.move(700, 500);
    await page.screenshot({ path: join(shots, "snip-idle-light.png") });
  }
  await drag([100, 100], [102, 300]); // two pixels wide: dropped
  if (calls.called("finish_snip").length !== 0) fail("a slip was sent");
  if (shots) {
    await page.mouse.move(480, 270);
    await page.mouse.down();
    await page.mouse.move(1440, 810, { steps: 4 });
    await page.screenshot({ path: join(shots, "snip-selecting-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shots, "snip-selecting-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
    await page.mouse.move(960, 540);
    await page.mouse.move(480, 270);
    await page.mouse.up(); // back where it started: nothing to send
  }
  await drag([480, 270], [1440, 810]);
  expect("a drag", (await next("finish_snip")).args, { generation: 7, region: { left: 0.25, top: 0.25, right: 0.75, bottom: 0.75 } });

  // Space held after the first stretch carries the rectangle: 100 × 100 from (200, 150).
  await open(overlay(8));
  await drag([100, 100], [300, 250], [
    async () => page.mouse.move(200, 200, { steps: 2 }),
    async () => page.keyboard.down(" "),
    async () => page.mouse.move(300, 250, { steps: 2 }),
    async () => page.keyboard.up(" "),
  ]);
  expect("a moved rectangle", (await next("finish_snip")).args.region, { left: 200 / 1920, top: 150 / 1080, right: 300 / 1920, bottom: 250 / 1080 });

  await open(overlay(9, "&mode=chat"));
  expect("the chat hint", await page.textContent(".hint"), "Drag to select an area for the chat. Press Esc to cancel");
  await page.click(".full");
  expect("the whole screen", (await next("finish_snip")).args, { generation: 9, region: { left: 0, top: 0, right: 1, bottom: 1 } });

  await open(overlay(10));
  await page.keyboard.press("Escape");
  expect("Escape", (await next("cancel_snip")).args, { generation: 10 });
  await open(overlay(11));
  await page.mouse.click(600, 600, { button: "right" });
  expect("a right click", (await next("cancel_snip")).args, { generation: 11 });

  // ---- With the core: a chat snip ----
  holding = false;
  const invoke = (command, args) =>
    page.evaluate(async ([command, args]) => (await import("/assets/bridge.js")).invoke(command, args), [command, args]);
  expect("the chat snip's status", await invoke("chat_snip_status", {}), { state: "ready", shortcut: "" });
  await invoke("start_chat_snip", { draftText: "look at this" });
  await open(overlay(1, "&mode=chat"));
  await drag([100, 200], [500, 500]);
  const pending = await app.until("the picture in the chat panel", async () => (await invoke("take_pending_snip_image", {})) ?? null);
  expect("the draft", pending.draftText, "look at this");
  const png = Buffer.from(pending.data, "base64");
  expect("the picture's size", [png.readUInt32BE(16), png.readUInt32BE(20)], [400, 300]);
  // The session is over: a second finish of it does nothing, and nothing more waits for the panel.
  expect("a second finish", await invoke("finish_snip", { generation: 1, region: [0, 0, 1, 1] }), null);
  expect("what waits afterwards", await invoke("take_pending_snip_image", {}), null);
  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
});
