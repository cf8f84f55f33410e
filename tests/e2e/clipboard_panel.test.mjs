// End to end in a real browser: the clipboard history panel in the speech bubble's page of
// `quimbly --headless`, on a fresh home whose clipboard database the test fills as an earlier run leaves
// it (recording on; three texts, one of them pinned and one a link; a picture with recognised text).
//
//  - `clip_open` opens a session; the core's "clip-open" shows the panel over the card, pinned clips
//    first, the picture with its thumbnail and its recognised text.
//  - Typing searches as it goes (`clip_search` with the query); the kinds filter.
//  - ↑ and ↓ move the choice; the choice's actions pin (`clip_edit`, and the list read again on the
//    core's "clip-updated"), copy a picture's recognised text (`clip_copy_text`) and delete.
//  - A paste the core could only turn into a copy says why at the panel's foot, and the panel stays.
//  - Enter pastes: with no other application in the headless desktop the core copies the clip and ends
//    the session; "clip-closed" takes the panel away and the card is back.
//  - A text chosen for the bubble's own question box ("clip-insert") goes in at the cursor and the
//    panel is closed; Esc closes the panel, not the bubble.
//
// With PANEL_SHOTS set to a folder, the test leaves screenshots of the panel there, light and dark.
//
// Usage: node clipboard_panel.test.mjs <path to quimbly>
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fail, WAIT_MS, withQuimbly } from "./harness.mjs";
import { rgbaPicture } from "./png.mjs";

const shots = process.env.PANEL_SHOTS ?? null;
const database = (app) => join(app.data, "clipboard.sqlite3");
const media = (app) => join(app.data, "clipboard-media");
const sql = (app, statement) => JSON.parse(execFileSync("sqlite3", ["-json", database(app), statement], { encoding: "utf8" }) || "[]");
const quote = (text) => `'${text.replace(/'/g, "''")}'`;

// A small picture: a sky over a hill.
function picture() {
  const image = rgbaPicture(64, 40);
  for (let y = 0; y < 40; y += 1) {
    for (let x = 0; x < 64; x += 1) image.set(x, y, y > 24 + Math.round(6 * Math.sin(x / 9)) ? [70, 150, 90, 255] : [120, 180, 240, 255]);
  }
  return image.png();
}

const TEXTS = [
  // [id, text, source, minutes ago, pinned]
  [1, "Meeting notes: send the budget to Ana before Friday", "org.gnome.TextEditor", 3, 1],
  [2, "https://example.org/quimbly/handbook", "firefox", 9, 0],
  [3, "git log --oneline | head -20", "org.gnome.Terminal", 30, 0],
];

function prepare(app) {
  mkdirSync(media(app), { recursive: true, mode: 0o700 });
  const now = Date.now();
  sql(app, `PRAGMA secure_delete=ON;
    CREATE TABLE clips(id INTEGER PRIMARY KEY AUTOINCREMENT, digest BLOB NOT NULL UNIQUE, body TEXT NOT NULL,
      bytes INTEGER NOT NULL, source TEXT NOT NULL, at INTEGER NOT NULL, pinned INTEGER NOT NULL DEFAULT 0,
      kind TEXT NOT NULL DEFAULT 'text', width INTEGER NOT NULL DEFAULT 0, height INTEGER NOT NULL DEFAULT 0,
      media TEXT NOT NULL DEFAULT '', thumb TEXT NOT NULL DEFAULT '', ocr TEXT NOT NULL DEFAULT '');
    CREATE INDEX clips_recent ON clips(pinned DESC, at DESC);
    CREATE INDEX clips_kind_recent ON clips(kind, pinned DESC, at DESC);
    CREATE TABLE preferences(id INTEGER PRIMARY KEY, value TEXT NOT NULL);
    INSERT INTO preferences VALUES(1, '{"enabled":true,"excluded":"","retentionDays":7,"saveImages":true,"ocrImages":true}');`);
  for (const [id, text, source, minutes, pinned] of TEXTS) {
    const digest = id.toString(16).repeat(64).slice(0, 64);
    sql(app, `INSERT INTO clips(id,digest,body,bytes,source,at,pinned)
      VALUES(${id},X'${digest}',${quote(text)},${Buffer.byteLength(text)},'${source}',${now - minutes * 60000},${pinned})`);
  }
  const png = picture();
  const name = "d".repeat(64);
  writeFileSync(join(media(app), `${name}.png`), png);
  writeFileSync(join(media(app), `${name}.thumb.webp`), png);
  sql(app, `INSERT INTO clips(id,digest,body,bytes,source,at,pinned,kind,width,height,media,thumb,ocr)
    VALUES(4,X'${name}','',${png.length},'org.gnome.Screenshot',${now - 60000},0,'image',64,40,'${name}.png','${name}.thumb.webp',
      'Quarterly plan: ship the panel')`);
}

const expect = (what, got, wanted) => {
  if (JSON.stringify(got) !== JSON.stringify(wanted)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(wanted)}`);
};

await withQuimbly({ windows: ["bubble", "pet"], prepare }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 448, height: 340 });
  let holdPaste = false;
  const { called, answer } = await app.holdCommands(page, (call) => holdPaste && call.command === "clip_paste");
  const invoke = (command, args = {}) =>
    page.evaluate(async ([command, args]) => (await import("/assets/bridge.js")).invoke(command, args), [command, args]);
  const deliver = (event, payload) =>
    page.evaluate(async ([event, payload]) => (await import("/assets/bubble.js")).events[event](payload), [event, payload]);
  const waitFor = (selector, state = "attached") => page.waitForSelector(selector, { timeout: WAIT_MS, state });
  const ids = () => page.$$eval("#clip-panel .clip", (nodes) => nodes.map((node) => Number(node.dataset.id)));
  const chosen = () => page.$eval('#clip-panel .clip[aria-selected="true"]', (node) => Number(node.dataset.id));
  const listed = async (wanted) => {
    await app.until(`the list ${JSON.stringify(wanted)}`, async () => JSON.stringify(await ids()) === JSON.stringify(wanted));
  };
  const shoot = async (name) => {
    if (!shots) return;
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `${name}-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
  };

  await page.goto(app.bridge.windows.bubble);
  await page.waitForSelector("html[data-ready=true]", { timeout: 20000 });

  // ---- Opened: pinned first, then newest first; the picture with its thumbnail and its text ----
  expect("no session before", await invoke("clip_session"), null);
  expect("clip_open", await invoke("clip_open"), null);
  const session = (await invoke("clip_session")).id;
  await waitFor("#clip-panel:not([hidden])");
  expect("the card under the panel", await page.$eval("#bubble", (node) => node.hidden), true);
  await listed([1, 4, 2, 3]);
  expect("the pinned clip marked", await page.$eval('.clip[data-id="1"]', (node) => node.classList.contains("pinned")), true);
  expect("the picture's thumbnail", await page.$eval('.clip[data-id="4"] img.clip-thumb', (node) => node.src.startsWith("data:")), true);
  expect("the picture's text", await page.textContent('.clip[data-id="4"] .clip-text'), "Quarterly plan: ship the panel");
  expect("the link", await page.$eval('.clip[data-id="2"] .clip-text', (node) => node.classList.contains("link")), true);
  expect("the link's application", (await page.textContent('.clip[data-id="2"] .clip-meta')).split(" · ")[0], "Firefox");
  // One application named in two ways by the desktop shows under one name.
  const names = await page.evaluate(async (sources) => {
    const { applicationName } = await import("/assets/clipboard_panel.js");
    return sources.map(applicationName);
  }, ["org.xfce.mousepad", "Mousepad", "mousepad", "org.gimp.GIMP", "org.gnome.Terminal", ""]);
  expect("the applications' names", names, ["Mousepad", "Mousepad", "Mousepad", "GIMP", "Terminal", ""]);
  expect("the search field has the keyboard", await page.evaluate(() => document.activeElement?.className), "clip-search");
  expect("the hint", await page.textContent(".clip-hint"), "↑↓ choose · Enter pastes · Ctrl+C copies · Esc closes");
  await page.keyboard.press("ArrowDown");
  await shoot("panel");

  // ---- The keyboard moves the choice ----
  expect("the choice", await chosen(), 4);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("ArrowDown");
  expect("the last clip, and no further", await chosen(), 3);
  await page.keyboard.press("ArrowUp");
  expect("one back", await chosen(), 2);

  // ---- Search as you type; the kinds ----
  await page.keyboard.type("plan");
  await listed([4]);
  expect("the last search", called("clip_search").at(-1).args, { query: "plan", offset: 0, kind: null });
  await page.fill(".clip-search", "nothing like this");
  await waitFor(".clip-empty:not([hidden])");
  expect("nothing matches", await page.textContent(".clip-empty"), "No clips match.");
  await page.fill(".clip-search", "");
  await listed([1, 4, 2, 3]);
  await page.click('.clip-kinds button[data-kind="text"]');
  await listed([1, 2, 3]);
  expect("the kind asked for", called("clip_search").at(-1).args.kind, "text");
  await page.click('.clip-kinds button[data-kind="all"]');
  await listed([1, 4, 2, 3]);

  // ---- The actions: pin, copy the recognised text, delete ----
  await page.click('.clip[data-id="3"]');
  await page.click('.clip[data-id="3"] .clip-action.pin');
  await listed([1, 3, 4, 2]);
  expect("the pin call", called("clip_edit").at(-1).args, { action: "pin", id: 3 });
  await page.click('.clip[data-id="4"]');
  await page.click('.clip[data-id="4"] .clip-action.copyText');
  await waitFor(".clip-message.notice:not([hidden])");
  expect("the copied text", called("clip_copy_text").at(-1).args, { text: "Quarterly plan: ship the panel" });
  expect("the notice", await page.textContent(".clip-message"), "Recognised text copied.");
  await page.click('.clip[data-id="2"]');
  await page.click('.clip[data-id="2"] .clip-action.delete');
  await listed([1, 3, 4]);
  expect("deleted in the store", sql(app, "SELECT id FROM clips ORDER BY id"), [{ id: 1 }, { id: 3 }, { id: 4 }]);

  // ---- A paste that was only a copy says why, and the panel stays ----
  holdPaste = true;
  await page.click('.clip[data-id="1"]');
  await page.keyboard.press("Enter");
  const held = await answer("clip_paste", { error: "Copied to clipboard, but the app could not be brought forward to paste it. Paste it there yourself." });
  expect("the paste call", held.args, { session, id: 1 });
  await waitFor(".clip-message:not(.notice):not([hidden])");
  expect("what the panel says", await page.textContent(".clip-message"),
    "Copied to clipboard, but the app could not be brought forward to paste it. Paste it there yourself.");
  expect("still open", await page.$eval("#clip-panel", (node) => node.hidden), false);
  await shoot("panel-message");
  holdPaste = false;

  // ---- Enter pastes; with no other application the core copies it and ends the session ----
  await page.keyboard.press("Enter");
  await waitFor("#clip-panel", "hidden");
  expect("the session ended", await invoke("clip_session"), null);
  expect("the card is back", await page.$eval("#bubble", (node) => node.hidden), false);
  expect("moved to the top", sql(app, "SELECT id FROM clips ORDER BY at DESC LIMIT 1"), [{ id: 1 }]);

  // ---- A text for the bubble's own question box goes in at the cursor, and the panel closes ----
  expect("open_chat", await invoke("open_chat", {}), null);
  await waitFor("#bubble[data-mode=input] textarea");
  await page.fill("#bubble textarea", "Please: ");
  await invoke("clip_open");
  const second = (await invoke("clip_session")).id;
  await waitFor("#clip-panel:not([hidden])");
  await deliver("clip-insert", { id: 3, session: second, text: "git log --oneline | head -20" });
  await waitFor("#clip-panel", "hidden");
  expect("the box", await page.inputValue("#bubble textarea"), "Please: git log --oneline | head -20");
  expect("the send button", await page.$eval("#bubble button.send", (node) => node.disabled), false);
  expect("the session closed", called("clip_close").at(-1).args, { session: second });

  // ---- Esc closes the panel, not the bubble ----
  await invoke("clip_open");
  await waitFor("#clip-panel:not([hidden])");
  await page.keyboard.press("Escape");
  await waitFor("#clip-panel", "hidden");
  expect("the bubble's content stays", await page.$eval("#bubble", (node) => node.dataset.mode), "input");
  expect("no hide_bubble", called("hide_bubble").length, 0);

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
});
