// End to end in a real browser: the computer sends two held files to the phone and the phone's page
// downloads them. `quimbly --headless` holds two files (through the holding area's own "lab_save"),
// sends them with "phone_send", which starts the link; a phone at a phone's size reaches the link over
// loopback, sees both on its desk, downloads one of them, and on an iPhone downloads both as one ZIP,
// which Python's zipfile reads back byte for byte.
//
// With PHONE_SHOTS set to a folder, the test leaves screenshots of the desk there (light and dark).
//
// Usage: node phone_send.test.mjs <path to quimbly>
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fail, withQuimbly } from "./harness.mjs";
import { rgbaPicture } from "./png.mjs";

const shots = process.env.PHONE_SHOTS;
const same = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
};
const IPHONE = "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1";
const ANDROID = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36";

await withQuimbly({ windows: ["quimbly"] }, async (app) => {
  const { page: desk } = await app.openEnglishPage();
  await desk.goto(app.bridge.windows.quimbly);
  await desk.waitForSelector("body[data-ready=true]", { timeout: 20000 });
  const invoke = (command, args = {}) =>
    desk.evaluate(async ([c, a]) => (await import("/assets/bridge.js")).invoke(c, a), [command, args]);

  // Two files held on the pet: a picture and a report whose name needs encoding.
  const folder = join(app.home, "Documents");
  mkdirSync(folder, { recursive: true });
  // A sunset: sky above, sea below.
  const sunset = rgbaPicture(160, 120);
  for (let y = 0; y < 120; y++) {
    for (let x = 0; x < 160; x++) sunset.set(x, y, y < 70 ? [250, 150 + y, 80, 255] : [40, 90 + (x % 40), 160, 255]);
  }
  const picture = sunset.png();
  const files = [
    { name: "beach.png", bytes: picture },
    { name: "Résumé 2024.pdf", bytes: Buffer.from("%PDF-1.4\n".repeat(3000)) },
  ];
  for (const file of files) {
    file.path = join(folder, file.name);
    writeFileSync(file.path, file.bytes);
  }
  const view = await invoke("lab_load");
  view.state.items = files.map((file, i) => ({
    id: `held-${i}`, kind: "file", paths: [file.path], name: file.name, addedAt: i + 1, locked: false, snippet: false,
  }));
  await invoke("lab_save", { view });

  // Nothing else goes: a file that is not held.
  const loose = join(folder, "loose.txt");
  writeFileSync(loose, "not held");
  const refused = await invoke("phone_send", { paths: [loose] }).then(() => null, (error) => String(error));
  if (!refused || !refused.includes("The chosen files are no longer there.")) fail(`a file not held was sent: ${refused}`);

  const sent = await invoke("phone_send", { paths: files.map((file) => file.path) });
  same("the send", sent, { open: false, sent: 2 });
  const code = JSON.parse(readFileSync(join(app.data, "brain", "shared-v1", "phone.json"), "utf8")).code;
  let base = null;
  for (let port = 53318; port <= 53327 && !base; port++) {
    const url = `http://127.0.0.1:${port}/t/${code}/`;
    if ((await fetch(`${url}app.css`).catch(() => null))?.status === 200) base = url;
  }
  if (!base) {
    const status = await invoke("phone_status");
    if (typeof status.url === "string") base = `http://127.0.0.1:${new URL(status.url).port}/t/${code}/`;
  }
  if (!base) fail("no port of the link answers");

  const phone = async (userAgent) => {
    const context = await app.browser.newContext({
      locale: "en-US", userAgent, viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
      acceptDownloads: true,
    });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    page.on("console", (message) => {
      if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) problems.push(message.text());
    });
    await page.goto(base);
    await page.waitForFunction(() => document.querySelectorAll(".item").length === 2, null, { timeout: 20000 });
    return { page, problems };
  };
  const saved = async (page, click) => {
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 20000 }), click()]);
    const failure = await download.failure();
    if (failure) fail(`the download of ${download.suggestedFilename()} failed: ${failure}`);
    return { name: download.suggestedFilename(), bytes: readFileSync(await download.path()) };
  };

  // ---- An Android phone: the desk, newest first, and one file saved under its own name ----
  const android = await phone(ANDROID);
  same("the desk", await android.page.$$eval(".item-name", (nodes) => nodes.map((node) => node.firstChild.textContent)),
    ["Résumé 2024.pdf", "beach.png"]);
  if (await android.page.$eval("#download-all", (node) => node.hidden)) fail("no way to download both");
  // The picture shows in the page from the link itself.
  await android.page.waitForFunction(() => [...document.querySelectorAll(".thumb img")].some((img) => img.complete && img.naturalWidth === 160), null, { timeout: 20000 });
  const report = await saved(android.page, () => android.page.click(".item a[download]"));
  same("the report's name", report.name, "Résumé 2024.pdf");
  if (!report.bytes.equals(files[1].bytes)) fail("the report arrived changed");
  if (shots) {
    mkdirSync(shots, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      await android.page.emulateMedia({ colorScheme: scheme });
      await android.page.screenshot({ path: join(shots, `phone-desk-${scheme}.png`), fullPage: true });
    }
  }
  if (android.problems.length) fail(`the page complained: ${android.problems.join("\n")}`);

  // ---- An iPhone: both as one archive ----
  const iphone = await phone(IPHONE);
  const archive = await saved(iphone.page, () => iphone.page.tap("#download-all"));
  same("the archive's name", archive.name, "Files from Quimbly.zip".replace("Quimbly", JSON.parse(await iphone.page.$eval("#config", (node) => node.textContent)).pet));
  const zipPath = join(app.home, "all.zip");
  writeFileSync(zipPath, archive.bytes);
  const check = spawnSync("python3", ["-c", [
    "import sys, zipfile, hashlib, json",
    "z = zipfile.ZipFile(sys.argv[1])",
    "assert z.testzip() is None",
    "print(json.dumps([[i.filename, hashlib.sha256(z.read(i)).hexdigest()] for i in z.infolist()]))",
  ].join("\n"), zipPath], { encoding: "utf8", timeout: 20000 });
  if (check.status !== 0) fail(`zipfile could not read the archive: ${check.stderr}`);
  const sha = (bytes) => spawnSync("sha256sum", { input: bytes, encoding: "utf8" }).stdout.slice(0, 64);
  same("the archive", JSON.parse(check.stdout), [["Résumé 2024.pdf", sha(files[1].bytes)], ["beach.png", sha(files[0].bytes)]]);
  if (iphone.problems.length) fail(`the iPhone page complained: ${iphone.problems.join("\n")}`);

  // The phone page is open now: a send answers "open" and shows no link.
  same("a send while the page is open", await invoke("phone_send", { paths: [files[0].path] }), { open: true, sent: 1 });
  await android.page.waitForFunction(() => document.querySelector(".item-name")?.firstChild.textContent === "beach.png", null, { timeout: 30000 });
  await invoke("phone_stop");
});
