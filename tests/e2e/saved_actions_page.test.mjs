// End to end in a real browser: a pet's saved actions in the Quimbly window's pet library, against
// `quimbly --headless` on a fresh home where the sample pet has a received draft waiting (a bigger wave
// of its own "waving").
//
// The part is closed at first; opened, it has the core build the pet's archive and lists the draft's
// action first, then the pet's own rows and sleep strip as originals, each previewed as it plays (the
// sleep strip once through, then its loop frames over and over; its first frame alone when reduced
// motion is asked for). The draft's wave is put into use: it is marked in use, the pet's own wave is
// not any more, and the archive's layer has it. The pet's own wave is then deleted: a cancelled
// confirmation deletes nothing; a refusal of the core shows under it; a confirmed deletion takes its
// strip from the pet's custom folder to the desktop's trash, where a file manager finds it with its
// origin.
//
// With SAVED_ACTIONS_SHOTS set to a folder, the test leaves screenshots of the pet there, light and
// dark, in a window of a screen 800 pixels high.
//
// Usage: node saved_actions_page.test.mjs <path to quimbly>
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { fail, WAIT_MS, windowAsks, withQuimbly } from "./harness.mjs";
import { rgbaPicture } from "./png.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const en = JSON.parse(readFileSync(join(here, "..", "..", "apps", "shared", "locales", "en.json"), "utf8"));
const shots = process.env.SAVED_ACTIONS_SHOTS ?? null;

const PET = "pimsy";
const DRAFT = "1700000000-e2ewave";
const WAVE = { label: "Big wave", durations: [120, 120, 120, 120] };
const SUMMARY = "A bigger wave";

// ---- A strip as a real PNG: `frames` cells of 192 × 208 in one row, RGBA, a dot in each cell ----

function stripPng(frames) {
  const picture = rgbaPicture(frames * 192, 208);
  for (let frame = 0; frame < frames; frame++) {
    for (let y = 80; y < 128; y++) {
      for (let x = frame * 192 + 72; x < frame * 192 + 120; x++) picture.set(x, y, [240, 140 - frame * 20, 60, 255]);
    }
  }
  return picture.png();
}

// A path as the trash notes it: every byte but the unreserved ones and "/" as %XX.
const asUrlPath = (path) =>
  [...Buffer.from(path)].map((byte) => (/[A-Za-z0-9\-._~/]/.test(String.fromCharCode(byte)) ? String.fromCharCode(byte) : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`)).join("");

const options = {
  windows: ["quimbly"],
  prepare(app) {
    const folder = join(app.data, "drafts", DRAFT);
    mkdirSync(join(folder, "actions"), { recursive: true });
    const manifest = {
      kind: "pet-teaching",
      schemaVersion: 1,
      petId: PET,
      summary: SUMMARY,
      actions: { waving: { label: WAVE.label, image: "actions/waving.png", durations: WAVE.durations } },
    };
    writeFileSync(join(folder, "teaching.json"), JSON.stringify(manifest, null, 2));
    writeFileSync(join(folder, "actions", "waving.png"), stripPng(WAVE.durations.length));
    writeFileSync(join(folder, "received.json"), JSON.stringify({ receivedAt: 1700000000 }));
  },
};

await withQuimbly(options, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 1080, height: 700 });
  const commands = [];
  page.on("request", (request) => {
    if (request.url().endsWith("/ipc/invoke")) commands.push(JSON.parse(request.postData() ?? "{}").command);
  });
  const waitFor = (selector, state = "attached") => page.waitForSelector(selector, { timeout: WAIT_MS, state });
  const expect = (what, got, wanted) => {
    if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(wanted)}`);
  };
  const part = `details.saved-actions[data-pet-id="${PET}"]`;
  const ready = () => waitFor(`${part}[data-state="ready"]`);
  const archiveFile = join(app.data, "pets", PET, "custom", "action-library.json");
  const archive = () => JSON.parse(readFileSync(archiveFile, "utf8"));
  // The listed saved actions, as the page shows them.
  const shown = () =>
    page.$$eval(`${part} li.saved`, (items) =>
      items.map((item) => ({
        name: item.dataset.name,
        label: item.querySelector(".action-label").textContent,
        inUse: !!item.querySelector(".badge.in-use"),
        original: !!item.querySelector(".badge.original"),
        buttons: [...item.querySelectorAll("button")].map((button) => button.className),
      })),
    );
  const itemOf = async (name, original) => {
    const ids = await page.$$eval(
      `${part} li.saved[data-name="${name}"]`,
      (items, original) => items.filter((item) => !!item.querySelector(".badge.original") === original).map((item) => item.dataset.id),
      original,
    );
    if (ids.length !== 1) fail(`${ids.length} ${original ? "original" : "learned"} ${name} listed`);
    return `${part} li.saved[data-id="${ids[0]}"]`;
  };

  await page.goto(app.bridge.windows.quimbly);
  await waitFor("body[data-ready=true]");
  await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("open_quimbly"));
  await page.click('nav button[data-section="pet"]');
  await waitFor(part);

  // ---- Closed at first; opened, the archive is built and listed, newest first ----
  if (await page.$eval(part, (node) => node.open)) fail("the saved actions are open before the user opens them");
  if (commands.includes("saved_actions")) fail("the saved actions were read before the part was opened");
  expect("the part's title", await page.textContent(`${part} > summary`), en["main.savedActions.title"]);
  // Every frame a preview shows is noted from the start, so that a loaded machine cannot hide a strip's
  // first pass from the test.
  await page.evaluate(() => {
    window.previewFrames = [];
    window.framesOf = (id) => window.previewFrames.filter(([item]) => item === id).map(([, frame]) => frame);
    new MutationObserver((records) => {
      for (const record of records) {
        const item = record.target.closest("li.saved");
        if (item && record.target.classList.contains("preview")) window.previewFrames.push([item.dataset.id, Number(record.target.dataset.frame)]);
      }
    }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ["data-frame"] });
  });
  await page.click(`${part} > summary`);
  await ready();
  // The pet's own rows and sleep are named in the page's language, not by the contract's labels.
  const original = (name) => ({ name, label: en[`main.savedActions.base.${name}`], inUse: true, original: true, buttons: [] });
  expect("the saved actions", await shown(), [
    { name: "waving", label: WAVE.label, inUse: false, original: false, buttons: ["use", "delete"] },
    ...["failed", "idle", "jumping", "review", "running", "running-left", "running-right", "sleep", "waiting", "waving"].map(original),
  ]);
  if (!existsSync(archiveFile)) fail("opening the saved actions built no archive");
  expect("the draft's summary", await page.textContent(`${await itemOf("waving", false)} .summary`), SUMMARY);

  // ---- Each plays: the sleep strip once through, then its loop frames (5 to 12, counted from 1) ----
  const sleepItem = await itemOf("sleep", true);
  const sleep = `${sleepItem} .preview`;
  await waitFor(`${sleep}[data-loaded="true"]`);
  const sleepId = await page.$eval(sleepItem, (item) => item.dataset.id);
  await page.waitForFunction(
    (id) => {
      const frames = window.framesOf(id);
      return frames.indexOf(15) >= 0 && frames.length > frames.indexOf(15) + 12;
    },
    sleepId,
    { timeout: WAIT_MS },
  );
  const frames = await page.evaluate((id) => window.framesOf(id), sleepId);
  const afterPass = frames.slice(frames.indexOf(15) + 1, frames.indexOf(15) + 13);
  expect("the sleep strip's frames after its first pass", afterPass, [4, 5, 6, 7, 8, 9, 10, 11, 4, 5, 6, 7]);
  const wave = `${await itemOf("waving", false)} .preview`;
  await page.waitForFunction((selector) => document.querySelector(selector)?.dataset.frame !== "0", wave, { timeout: WAIT_MS });
  const strip = await page.$eval(wave, (preview) => preview.style.backgroundImage);
  if (!strip.startsWith('url("data:image/png;base64,')) fail(`the wave's preview shows ${strip.slice(0, 40)}`);

  if (shots) {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `saved-actions-${scheme}.png`) });
      await page.locator(`li.pet[data-pet-id="${PET}"]`).screenshot({ path: join(shots, `saved-actions-pet-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
  }

  // ---- With reduced motion, the first frame alone ----
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.click(`${part} > summary`);
  await waitFor(`${part}[data-state="closed"]`);
  await page.click(`${part} > summary`);
  await ready();
  await waitFor(`${sleep}[data-loaded="true"]`);
  expect("a still preview", await page.$eval(sleep, (preview) => [preview.dataset.frame, preview.dataset.playing]), ["0", "false"]);
  await page.emulateMedia({ reducedMotion: "no-preference" });

  // ---- The draft's wave put into use ----
  const learned = await itemOf("waving", false);
  await page.click(`${learned} button.use`);
  await waitFor(`${learned}.current`);
  await ready();
  expect("the notice", await page.textContent("#notice"), en["main.savedActions.used"].replace("{label}", WAVE.label));
  const afterUse = await shown();
  expect("the draft's wave", afterUse.find((each) => each.name === "waving" && !each.original), {
    name: "waving",
    label: WAVE.label,
    inUse: true,
    original: false,
    buttons: [],
  });
  expect("the pet's own wave", afterUse.find((each) => each.name === "waving" && each.original), {
    ...original("waving"),
    inUse: false,
    buttons: ["use", "delete"],
  });
  const layer = archive();
  expect("the archive's revision", layer.revision, 1);
  expect("the layer's wave", layer.layer.actions.waving?.label, WAVE.label);

  // ---- The pet's own wave: a cancelled confirmation deletes nothing ----
  const own = await itemOf("waving", true);
  const ownImage = archive().items.find((each) => each.name === "waving" && each.original).action.image;
  const ownStrip = join(app.data, "pets", PET, "custom", ownImage);
  const ownBytes = readFileSync(ownStrip);
  const asks = windowAsks(page);
  await page.click(`${own} button.delete`);
  const asked = await asks.answer("cancel");
  expect("the question", [asked.title, asked.text, asked.confirm], [
    en["main.savedActions.title"],
    en["main.savedActions.deleteConfirm"].replace("{label}", en["main.savedActions.base.waving"]).replace("{name}", "waving"),
    en["main.savedActions.delete"],
  ]);
  if (commands.includes("delete_saved_action")) fail("a cancelled deletion reached the core");
  if (!existsSync(ownStrip)) fail("a cancelled deletion took the strip away");
  await waitFor(own);

  // ---- A refusal of the core shows under the saved action ----
  const intact = readFileSync(archiveFile);
  writeFileSync(archiveFile, '{"revision": 1}');
  await page.click(`${own} button.delete`);
  await asks.answer("confirm");
  await ready();
  const refusal = await page.textContent(`${own} .field-error`);
  if (!refusal.startsWith(`${archiveFile} 格式有误：`)) fail(`the refusal under the wave reads: ${refusal}`);
  writeFileSync(archiveFile, intact);

  // ---- Confirmed: its strip goes to the trash, where a file manager finds where it came from ----
  await page.click(`${own} button.delete`);
  await asks.answer("confirm");
  await waitFor(own, "detached");
  await ready();
  expect("the notice", await page.textContent("#notice"), en["main.savedActions.deleted"].replace("{label}", en["main.savedActions.base.waving"]));
  expect("the names listed", (await shown()).map((each) => each.name).filter((name) => name === "waving").length, 1);
  if (existsSync(ownStrip)) fail("the deleted strip is still in the custom folder");
  const trash = join(app.home, ".local", "share", "Trash");
  const name = ownImage.split("/").pop();
  if (!existsSync(join(trash, "files", name))) fail(`the trash holds ${JSON.stringify(existsSync(trash) ? readdirSync(join(trash, "files")) : null)}`);
  if (!readFileSync(join(trash, "files", name)).equals(ownBytes)) fail("the trashed strip's bytes changed");
  const info = readFileSync(join(trash, "info", `${name}.trashinfo`), "utf8");
  if (!info.startsWith("[Trash Info]\n") || !info.includes(`\nPath=${asUrlPath(ownStrip)}\n`)) fail(`the trash's note: ${info}`);

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
});
