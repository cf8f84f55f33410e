// End to end in a real browser: the snip card's page against `quimbly --headless`, whose in-process
// desktop has one display of 1920 × 1080.
//
// The page alone, its calls held and answered by the test: the card it reads at its start, its text
// still being recognized and then shown, the topic choice, the buttons on the selected or the whole
// text, the question box (with and without selected text, into the chosen topic), the topic the bubble
// reports, Escape, and a card without the companion.
// Then with the core: a card snip's finish presents the cut-out picture on the card, which reports its
// size and shows; Copy image puts that picture on the clipboard; Ask sends a turn to the stand-in brain
// with the picture attached, in a new topic; Close ends the card.
//
// With SNIPCARD_SHOTS set to a folder, the test leaves screenshots of the card there, light and dark.
//
// Usage: node snipcard_page.test.mjs <path to quimbly>
import { join } from "node:path";
import { brainCalls, companionSwitchedOn, fail, withQuimbly } from "./harness.mjs";

const shots = process.env.SNIPCARD_SHOTS;

function expect(what, got, wanted) {
  if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: got ${JSON.stringify(got)}, wanted ${JSON.stringify(wanted)}`);
}

// A PNG of 400 × 150 (or the size given) drawn by the browser: a light card with dark writing.
async function picture(page, width = 400, height = 150) {
  return page.evaluate(([width, height]) => {
    const canvas = Object.assign(document.createElement("canvas"), { width, height });
    const context = canvas.getContext("2d");
    context.fillStyle = "#fdf6e3";
    context.fillRect(0, 0, width, height);
    context.fillStyle = "#222";
    context.font = "bold 34px sans-serif";
    context.fillText("Total: 42", 24, 60);
    context.font = "24px sans-serif";
    context.fillText("Thank you", 24, 110);
    return canvas.toDataURL("image/png");
  }, [width, height]);
}

// The size of a PNG, from its header.
const pngSize = (png) => [png.readUInt32BE(16), png.readUInt32BE(20)];

let record = "";
const options = {
  windows: ["quimbly", "snipcard", "bubble"],
  env: { COMPANION_BRAIN_SCENARIO: JSON.stringify({ visionInfo: [{ result: { canSee: true } }] }) },
  prepare: (app) => {
    companionSwitchedOn(app);
    record = join(app.folder("record"), "brain.jsonl");
    app.env.COMPANION_BRAIN_RECORD = record;
  },
};

await withQuimbly(options, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 820, height: 700 });
  // The card's own commands are held for the test to answer; the others (the language) go to the core.
  const CARD = new Set(["snip_card", "snip_topics", "size_snip_card", "snip_copy_image", "copy_translation", "snip_card_translate", "snip_card_ask", "snip_card_close"]);
  let holding = true;
  const calls = await app.holdCommands(page, (call) => holding && CARD.has(call.command));
  const deliver = (event, payload) =>
    page.evaluate(async ([event, payload]) => (await import("/assets/snipcard.js")).events[event](payload), [event, payload]);
  const text = (selector) => page.$eval(selector, (node) => node.textContent);
  const hidden = (selector) => page.$eval(selector, (node) => node.hidden || node.closest("[hidden]") !== null);
  const select = (selector, from, to) =>
    page.$eval(selector, (node, [from, to]) => {
      const range = document.createRange();
      range.setStart(node.firstChild, from);
      range.setEnd(node.firstChild, to);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
    }, [from, to]);
  const preview = await picture(page);
  const card = { generation: 3, preview, canVision: true, brainEnabled: true, translation: true, ocr: null };

  // ---- The page alone ----
  await page.goto(app.bridge.windows.snipcard);
  await calls.answer("snip_card", { ok: card });
  await calls.answer("snip_topics", { ok: { current: 2, topics: [{ id: 1, title: "Cats", lastAt: 1 }, { id: 2, title: "Receipts", lastAt: 2 }] } });
  const sized = (await calls.answer("size_snip_card", { ok: null })).args;
  // The picture at its own size, the card around it, its shadow's room around that.
  if (sized.generation !== 3 || sized.width < 400 + 24 + 20 || sized.width > 400 + 24 + 20 + 2 || sized.height < 150 + 20) {
    fail(`the size reported: ${JSON.stringify(sized)}`);
  }
  await page.waitForSelector("html[data-ready=true]", { state: "attached" });
  expect("the preview's size", await page.$eval(".preview", (node) => [node.width, node.height]), [400, 150]);
  // The close button sits in the card's top row, clear of the picture.
  const [closeBox, pictureBox] = await Promise.all([".close", ".picture"].map((selector) =>
    page.$eval(selector, (node) => JSON.parse(JSON.stringify(node.getBoundingClientRect())))));
  if (closeBox.bottom > pictureBox.top) fail(`the close button ${JSON.stringify(closeBox)} covers the picture ${JSON.stringify(pictureBox)}`);
  expect("while recognizing", await text(".text"), "Recognizing text…");
  expect("buttons while recognizing", [await page.isDisabled(".copy-text"), await page.isDisabled(".translate")], [true, true]);
  expect("the buttons", [await text(".copy-image"), await text(".copy-text"), await text(".translate")], ["Copy image", "Copy text", "Translate"]);
  expect("the topic choice", await page.$$eval(".topic option", (nodes) => nodes.map((node) => node.textContent)), ["New topic", "Cats", "Receipts"]);
  expect("the topic chosen", await page.inputValue(".topic"), "2");
  expect("the hint without a model", await hidden(".needs-model"), true);
  if (shots) await page.screenshot({ path: join(shots, "snipcard-recognizing-light.png") });

  // Another card's text is not this card's; this card's shows, selectable.
  await deliver("snip-card-ocr", { generation: 2, ocr: { lines: [], text: "old" } });
  expect("another card's text", await text(".text"), "Recognizing text…");
  await deliver("snip-card-ocr", { generation: 3, ocr: { lines: [], text: "Total: 42\nThank you" } });
  expect("the recognized text", await text(".text"), "Total: 42\nThank you");
  expect("its selection", await page.$eval(".text", (node) => getComputedStyle(node).userSelect), "text");

  // The buttons: the picture, the whole text, the selected text.
  await page.click(".copy-image");
  expect("copy image", (await calls.answer("snip_copy_image", { ok: null })).args, { generation: 3 });
  await page.waitForFunction(() => document.querySelector(".status").textContent === "Copied");
  await page.click(".copy-text");
  expect("copy the whole text", (await calls.answer("copy_translation", { ok: null })).args, { text: "Total: 42\nThank you" });
  await select(".text", 0, 9);
  await page.click(".translate");
  expect("translate the selection", (await calls.answer("snip_card_translate", { ok: null })).args, { text: "Total: 42" });

  // The question box: with text selected and nothing typed, the question is about that text.
  await select(".text", 0, 9);
  await page.click(".send");
  expect("ask about the selection", (await calls.answer("snip_card_ask", { ok: null })).args,
    { generation: 3, question: "About “Total: 42”: What does this mean?", topic: 2 });
  await page.evaluate(() => window.getSelection().removeAllRanges());
  await page.selectOption(".topic", "");
  await page.fill(".question", "Is it paid?");
  await page.press(".question", "Enter");
  expect("ask in a new topic", (await calls.answer("snip_card_ask", { error: "Wait for the current reply to finish, then ask about this screenshot" })).args,
    { generation: 3, question: "Is it paid?", topic: null });
  await page.waitForFunction(() => document.querySelector(".status").textContent.startsWith("Wait for"));
  expect("the typed question kept after a refusal", await page.inputValue(".question"), "Is it paid?");
  await page.fill(".question", "");
  await page.click(".send");
  expect("an empty question", (await calls.answer("snip_card_ask", { ok: null })).args.question, "What is this?");

  // The bubble says which topic the answer went to: the choice follows, for this card only.
  await deliver("snip-topic", { generation: 2, topic: 1 });
  await deliver("snip-topic", { generation: 3, topic: 1 });
  await calls.answer("snip_topics", { ok: { current: 2, topics: [{ id: 1, title: "Cats", lastAt: 3 }, { id: 2, title: "Receipts", lastAt: 2 }] } });
  await page.waitForFunction(() => document.querySelector(".topic").value === "1");
  if (shots) {
    await page.evaluate(() => window.getSelection().removeAllRanges());
    await page.screenshot({ path: join(shots, "snipcard-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shots, "snipcard-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
  }
  await page.keyboard.press("Escape");
  expect("Escape", (await calls.answer("snip_card_close", { ok: null })).args, { generation: 3 });

  // A card without the companion: no question box, no topics, no translation; the hint instead.
  await deliver("snip-card", { ...card, generation: 4, brainEnabled: false, translation: false, canVision: false, ocr: { lines: [], text: "", error: "recognize" } });
  await calls.answer("size_snip_card", { ok: null });
  expect("without the companion", [await hidden(".ask"), await hidden(".send-to"), await hidden(".translate"), await hidden(".needs-model")], [true, true, true, false]);
  expect("the hint", await text(".needs-model"), "Set up a model to ask about screenshots");
  expect("a failed recognition", await text(".text"), "Couldn't recognize the text");
  if (calls.called("snip_topics").length !== 2) fail("the topics were read for a card without the companion");

  // A card taller than its window (the core cuts the window to the screen): it keeps within the
  // window, its picture and text scroll, its buttons stay in view, and it still asks for all it needs.
  await page.setViewportSize({ width: 820, height: 420 });
  await deliver("snip-card", { ...card, generation: 5, brainEnabled: true, preview: await picture(page, 400, 700), ocr: { lines: [], text: "Total: 42\nThank you" } });
  await calls.answer("snip_topics", { ok: { current: null, topics: [] } });
  // Sizes the earlier cards reported on their way (their text arrived, the window changed) come first.
  let tall = (await calls.answer("size_snip_card", { ok: null })).args;
  while (tall.generation !== 5) tall = (await calls.answer("size_snip_card", { ok: null })).args;
  if (tall.generation !== 5 || tall.height < 520 + 120 + 20) fail(`the tall card's size: ${JSON.stringify(tall)}`);
  const fitted = await page.evaluate(() => {
    const rect = (selector) => document.querySelector(selector).getBoundingClientRect();
    const body = document.querySelector("#card .body");
    return {
      card: rect("#card").bottom, buttons: rect(".actions").bottom, question: rect(".ask").bottom,
      scrolls: body.scrollHeight > body.clientHeight, overflow: getComputedStyle(body).overflowY,
      window: window.innerHeight,
    };
  });
  if (!(fitted.card <= fitted.window - 10 + 0.5)) fail(`the tall card leaves its window: ${JSON.stringify(fitted)}`);
  if (!(fitted.buttons <= fitted.card && fitted.question <= fitted.card)) fail(`the buttons are out of view: ${JSON.stringify(fitted)}`);
  expect("the picture and its text scroll", [fitted.scrolls, fitted.overflow], [true, "auto"]);
  if (shots) {
    await page.screenshot({ path: join(shots, "snipcard-tall-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.screenshot({ path: join(shots, "snipcard-tall-dark.png") });
    await page.emulateMedia({ colorScheme: "light" });
  }
  await page.$eval("#card .body", (body) => { body.scrollTop = body.scrollHeight; });
  const textBottom = await page.evaluate(() => document.querySelector(".text").getBoundingClientRect().bottom);
  if (!(textBottom <= fitted.card)) fail(`the text cannot be scrolled into view: ${textBottom}`);
  await page.setViewportSize({ width: 820, height: 700 });
  if (errors.length) fail(`script errors: ${errors.join("; ")}`);

  // ---- With the core: a card snip, its card, Copy image, Ask, Close ----
  holding = false;
  for (const each of calls.held.splice(0)) await each.route.continue();
  const cardErrors = [];
  const cardPage = await page.context().newPage();
  cardPage.on("pageerror", (error) => cardErrors.push(String(error)));
  await cardPage.setViewportSize({ width: 820, height: 700 });
  const calledByCard = await app.holdCommands(cardPage, () => false);
  await cardPage.goto(app.bridge.windows.snipcard);
  await cardPage.waitForSelector("html[data-ready=true]", { state: "attached", timeout: 20000 });
  const bubble = await page.context().newPage();
  await bubble.goto(app.bridge.windows.bubble);
  await bubble.waitForSelector("html[data-ready=true]", { timeout: 20000 });
  const address = new URL(app.bridge.windows.quimbly);
  const secret = new URLSearchParams(address.hash.slice(1)).get("secret");
  const overlay = await page.context().newPage();
  await overlay.setViewportSize({ width: 1920, height: 1080 });
  const invoke = (on, command, args) =>
    on.evaluate(async ([command, args]) => (await import("/assets/bridge.js")).invoke(command, args), [command, args]);
  await overlay.goto(`${address.origin}/snip.html?snip=1#window=snip-1-1&secret=${secret}`);
  await overlay.waitForFunction(() => document.querySelector(".full")?.textContent !== "", null, { timeout: 20000 });
  await invoke(overlay, "start_snip", {});
  // The snip opens its overlay on a thread of its own: the finish is tried until it makes a card.
  await app.until("the card of the snip", async () => {
    await invoke(overlay, "finish_snip", { generation: 1, region: [0.25, 0.25, 0.5, 0.5] }).catch(() => {});
    return (await invoke(overlay, "snip_card", {})) !== null;
  });
  await cardPage.waitForSelector("#card:not([hidden]) .preview", { timeout: 20000 });
  await cardPage.waitForFunction(() => document.querySelector(".preview").naturalWidth > 0);
  expect("the cut-out picture", await cardPage.$eval(".preview", (node) => [node.naturalWidth, node.naturalHeight]), [480, 270]);
  await app.until("the card's size reported", () => calledByCard.called("size_snip_card").length > 0);
  // Recognition ends one way or the other.
  await cardPage.waitForFunction(() => !document.querySelector(".text").classList.contains("spinner"), null, { timeout: 60000 });

  await cardPage.click(".copy-image");
  await cardPage.waitForFunction(() => document.querySelector(".status").textContent === "Copied", null, { timeout: 20000 });

  await cardPage.selectOption(".topic", "");
  await cardPage.fill(".question", "What is on this screen?");
  await cardPage.press(".question", "Enter");
  await app.until("the turn about the snip", () => brainCalls(record, "chat").length > 0, 30000);
  const asked = brainCalls(record, "chat")[0].params;
  const json = JSON.stringify(asked);
  if (!json.includes("What is on this screen?")) fail(`the question did not reach the brain: ${json.slice(0, 400)}`);
  const image = JSON.stringify(asked).match(/"mimeType":"image\/png","data":"([A-Za-z0-9+/=]+)"/) ??
    JSON.stringify(asked).match(/"data":"([A-Za-z0-9+/=]+)","mimeType":"image\/png"/);
  if (!image) fail(`the turn carries no picture: ${json.slice(0, 400)}`);
  expect("the picture sent", pngSize(Buffer.from(image[1], "base64")), [480, 270]);

  await cardPage.click(".close");
  await app.until("the card closed", async () => (await invoke(overlay, "snip_card", {})) === null);
  if (cardErrors.length) fail(`script errors: ${cardErrors.join("; ")}`);
});
