// End to end in a real browser: the clipboard section of the Quimbly window against `quimbly --headless`
// on a fresh home whose clipboard database the test fills as an earlier run leaves it: preferences
// stored (recording off, two excluded applications, 30 days, images not saved) and two image clips, one
// pinned, with their files beside the database.
//
//  - The section shows the stored preferences; text recognition is dimmed and cannot be changed while
//    images are not saved.
//  - Turning recording on, the retention, the exclusion list and the images each reach the database
//    through the core, and show again after a reload.
//  - An exclusion list of 4,097 bytes of UTF-8 (1,367 characters) is refused without a call and says so;
//    4,096 bytes are saved.
//  - A change made through another caller ("clip-preferences-updated") shows at once.
//  - A refusal of the core (a database that cannot be read) shows under the preferences, and the
//    switch goes back to what is stored.
//  - The quota shows the stored images against their limits, and follows "clip-updated".
//  - Clearing asks first: declined, everything stays; accepted, every clip goes, pinned ones too, with
//    their files, and the quota reads nothing stored.
//
// With CLIPBOARD_SHOTS set to a folder, the test leaves screenshots of the section there, light and dark.
//
// Usage: node clipboard_section.test.mjs <path to quimbly>
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fail, WAIT_MS, windowAsks, withQuimbly } from "./harness.mjs";

const shots = process.env.CLIPBOARD_SHOTS ?? null;
const STORED = { enabled: false, excluded: "keepassxc\nfirefox", retentionDays: 30, saveImages: false, ocrImages: true };
const FAILED = "Could not read or save clipboard history";

const hex = (digit) => digit.repeat(64);
// Two image clips as capture leaves them: [id, digest digit, bytes, pinned].
const IMAGES = [
  [1, "a", 300 * 1024, 0],
  [2, "b", 1536 * 1024, 1],
];
const database = (app) => join(app.data, "clipboard.sqlite3");
const media = (app) => join(app.data, "clipboard-media");
const sql = (app, statement) =>
  JSON.parse(execFileSync("sqlite3", ["-json", database(app), statement], { encoding: "utf8" }) || "[]");
const storedPreferences = (app) => JSON.parse(sql(app, "SELECT value FROM preferences WHERE id=1")[0]?.value ?? "null");

function addImage(app, [id, digit, bytes, pinned], now) {
  const png = `${hex(digit)}.png`;
  const thumb = `${hex(digit)}.thumb.webp`;
  writeFileSync(join(media(app), png), Buffer.alloc(16, digit));
  writeFileSync(join(media(app), thumb), Buffer.alloc(16, digit));
  sql(app, `INSERT INTO clips(id,digest,body,bytes,source,at,pinned,kind,width,height,media,thumb,ocr)
    VALUES(${id},X'${hex(digit)}','',${bytes},'org.gimp.GIMP',${now},${pinned},'image',640,480,'${png}','${thumb}','')`);
}

// The database as the store makes it, with the preferences and the two images.
function prepare(app) {
  mkdirSync(media(app), { recursive: true, mode: 0o700 });
  sql(app, `PRAGMA secure_delete=ON;
    CREATE TABLE clips(id INTEGER PRIMARY KEY AUTOINCREMENT, digest BLOB NOT NULL UNIQUE, body TEXT NOT NULL,
      bytes INTEGER NOT NULL, source TEXT NOT NULL, at INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0,
      kind TEXT NOT NULL DEFAULT 'text', width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0,
      media TEXT NOT NULL DEFAULT '', thumb TEXT NOT NULL DEFAULT '', ocr TEXT NOT NULL DEFAULT '');
    CREATE INDEX clips_recent ON clips(pinned DESC, at DESC);
    CREATE INDEX clips_kind_recent ON clips(kind, pinned DESC, at DESC);
    CREATE TABLE preferences(id INTEGER PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO preferences VALUES(1, '${JSON.stringify(STORED).replace(/'/g, "''")}');`);
  for (const image of IMAGES) addImage(app, image, Date.now());
}

const expect = (what, got, wanted) => {
  if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(wanted)}`);
};

await withQuimbly({ windows: ["quimbly"], prepare }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const { called } = await app.holdCommands(page, () => false);
  const waitFor = (selector, state = "attached") => page.waitForSelector(selector, { timeout: WAIT_MS, state });
  const settled = () => waitFor('#clipboard-section[data-state="ready"]');
  const invoke = (command, args = {}) =>
    page.evaluate(async ([command, args]) => (await import("/assets/bridge.js")).invoke(command, args), [command, args]);
  const box = (key) => `#clip-${key}`;
  // What the section shows of the preferences, as the core's record reads.
  const shown = () =>
    page.evaluate(() => {
      const box = (key) => document.querySelector(`#clip-${key}`);
      return {
        enabled: box("enabled").checked,
        excluded: box("excluded").value,
        retentionDays: Number(box("retentionDays").value),
        saveImages: box("saveImages").checked,
        ocrImages: box("ocrImages").checked,
      };
    });
  const gauges = () => page.$$eval("#clipboard-section .gauge .gauge-text", (nodes) => nodes.map((node) => node.textContent));
  const open = async () => {
    await page.goto(app.bridge.windows.quimbly);
    await waitFor("body[data-ready=true]");
    // The headless program sends a window its events once it is open.
    await invoke("open_quimbly");
    await page.click('nav button[data-section="clipboard"]');
    await settled();
  };
  // Waits until the core has answered `count` calls of clip_configure in all.
  const configured = async (count) => {
    await app.until(`clip_configure call ${count}`, () => called("clip_configure").length >= count);
    await settled();
  };

  await open();
  expect("the heading and the side bar", [await page.textContent("#view > h2"), await page.textContent('nav button[data-section="clipboard"]')], ["Clipboard", "Clipboard"]);

  // ---- The stored preferences; recognition dimmed while images are not saved ----
  expect("the stored preferences", await shown(), STORED);
  expect("recognition without saved images", await page.$eval(box("ocrImages"), (node) => node.disabled), true);
  expect("its row", await page.$eval('.field[data-row="ocrImages"]', (node) => node.dataset.off), "true");
  expect("the retention choices", await page.$$eval(`${box("retentionDays")} option`, (nodes) => nodes.map((node) => [node.value, node.textContent])), [
    ["1", "1 day"],
    ["7", "7 days"],
    ["30", "30 days"],
    ["90", "90 days"],
    ["0", "Without limit"],
  ]);
  expect("no call to change anything yet", called("clip_configure").length, 0);

  // ---- The quota: two images of 1.8 MB ----
  await waitFor("#clipboard-section .gauges:not([hidden])");
  expect("the quota", await gauges(), ["2 of 100 images", "1.8 MB of 100 MB"]);
  expect("the count's bar", await page.$eval('.gauge[data-gauge="count"] .fill', (node) => node.style.width), "2%");
  if (shots) {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `clipboard-${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: "light" });
  }

  // ---- Each change reaches the database ----
  await page.check(box("enabled"));
  await configured(1);
  expect("the call", called("clip_configure")[0].args, { prefs: { enabled: true } });
  expect("recording on", storedPreferences(app), { ...STORED, enabled: true });
  expect("the notice", await page.textContent("#notice"), "Clipboard settings saved.");

  await page.selectOption(box("retentionDays"), "90");
  await configured(2);
  await page.check(box("saveImages"));
  await configured(3);
  expect("recognition with saved images", await page.$eval(box("ocrImages"), (node) => node.disabled), false);
  await page.uncheck(box("ocrImages"));
  await configured(4);
  await page.fill(box("excluded"), "keepassxc\n  Firefox  \norg.gnome.Terminal");
  expect("nothing saved while typing", called("clip_configure").length, 4);
  await page.press(box("excluded"), "Tab");
  await configured(5);
  const changed = { enabled: true, excluded: "keepassxc\n  Firefox  \norg.gnome.Terminal", retentionDays: 90, saveImages: true, ocrImages: false };
  expect("the calls", called("clip_configure").map((call) => call.args.prefs), [
    { enabled: true },
    { retentionDays: 90 },
    { saveImages: true },
    { ocrImages: false },
    { excluded: changed.excluded },
  ]);
  expect("the stored preferences", storedPreferences(app), changed);

  // ---- An exclusion list too long for the core is refused here, saying so ----
  const calls = called("clip_configure").length;
  const tooLong = "猫".repeat(1365) + "ab"; // 4,097 bytes
  await page.fill(box("excluded"), tooLong);
  await page.press(box("excluded"), "Tab");
  await waitFor('#clipboard-section .field-error[data-for="excluded"]:not(:empty)');
  expect(
    "the refusal",
    await page.textContent('#clipboard-section .field-error[data-for="excluded"]'),
    "The list is 4,097 bytes long; at most 4,096 bytes can be kept. Shorten it to save it.",
  );
  expect("the field marked", await page.getAttribute(box("excluded"), "aria-invalid"), "true");
  expect("the earlier save's notice gone", await page.textContent("#notice"), "");
  expect("no call", called("clip_configure").length, calls);
  expect("what is typed stays", await page.inputValue(box("excluded")), tooLong);
  expect("nothing stored", storedPreferences(app).excluded, changed.excluded);
  // One byte less is kept.
  await page.fill(box("excluded"), "猫".repeat(1365) + "a");
  expect("the refusal goes as the list shortens", await page.textContent('#clipboard-section .field-error[data-for="excluded"]'), "");
  await page.press(box("excluded"), "Tab");
  await configured(calls + 1);
  expect("4,096 bytes stored", storedPreferences(app).excluded, "猫".repeat(1365) + "a");
  expect("the field unmarked", await page.getAttribute(box("excluded"), "aria-invalid"), null);

  // ---- The changes survive a reload ----
  await open();
  expect("after a reload", await shown(), { ...changed, excluded: "猫".repeat(1365) + "a" });

  // ---- A change made elsewhere shows ----
  await invoke("clip_configure", { prefs: { enabled: false, retentionDays: 7 } });
  await page.waitForFunction(() => !document.querySelector("#clip-enabled").checked && document.querySelector("#clip-retentionDays").value === "7", null, { timeout: WAIT_MS });

  // ---- A refusal of the core shows, and the switch goes back ----
  const aside = `${database(app)}.aside`;
  renameSync(database(app), aside);
  writeFileSync(database(app), "this is not a database, and never was one");
  const before = called("clip_configure").length;
  // A click, not `page.check`: the switch is to go back once the core refuses, and a quick refusal
  // would have it back before `check` looks whether it took.
  await page.click(box("enabled"));
  await configured(before + 1);
  expect("the core's refusal", await page.textContent('#clipboard-section .field-error[data-for="prefs"]'), FAILED);
  expect("the switch as stored", await page.isChecked(box("enabled")), false);
  renameSync(aside, database(app));
  await page.check(box("enabled"));
  await configured(before + 2);
  expect("the refusal goes with the next change", await page.textContent('#clipboard-section .field-error[data-for="prefs"]'), "");
  expect("recording on again", storedPreferences(app).enabled, true);

  // ---- The quota follows the history ----
  addImage(app, [3, "c", 2048, 0], Date.now());
  await invoke("clip_edit", { action: "pin", id: 3 });
  await page.waitForFunction(() => document.querySelector('.gauge[data-gauge="count"] .gauge-text')?.textContent === "3 of 100 images", null, { timeout: WAIT_MS });
  expect("the quota after a copy", await gauges(), ["3 of 100 images", "1.8 MB of 100 MB"]);

  // ---- Clearing asks first ----
  const clears = () => called("clip_edit").filter((call) => call.args.action === "clear");
  const asks = windowAsks(page);
  await page.click("#clip-clear");
  expect("the question", await asks.answer("cancel"), {
    title: "Clipboard",
    text: "Clear the whole clipboard history? Every clip is removed, pinned ones too. This cannot be undone.",
    confirm: "Clear history",
    danger: true,
    cancel: "Cancel",
  });
  expect("no clear without a yes", clears().length, 0);
  expect("every clip kept", sql(app, "SELECT count(*) AS n FROM clips"), [{ n: 3 }]);
  await page.click("#clip-clear");
  await asks.answer("confirm");
  await app.until("the clear call", () => clears().length === 1);
  await waitFor('#clipboard-section #clip-clear:not([disabled])');
  expect("the clear call", clears()[0].args, { action: "clear", id: null });
  await page.waitForFunction(() => document.querySelector('.gauge[data-gauge="count"] .gauge-text')?.textContent === "0 of 100 images", null, { timeout: WAIT_MS });
  expect("the quota after clearing", await gauges(), ["0 of 100 images", "0 B of 100 MB"]);
  expect("every clip gone, the pinned ones too", sql(app, "SELECT count(*) AS n FROM clips"), [{ n: 0 }]);
  expect("their files gone", readdirSync(media(app)).sort(), []);
  expect("the notice", await page.textContent("#notice"), "The clipboard history is cleared.");
  expect("the preferences kept", storedPreferences(app).enabled, true);
  if (!existsSync(database(app))) fail("the database went with the clips");

  expect("script errors", errors, []);
});
