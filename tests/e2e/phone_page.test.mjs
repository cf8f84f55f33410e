// End to end in a real browser: the phone's page as a phone sees it, served by the phone link of
// `quimbly --headless` (started through the program's own command) and reached over loopback at a
// phone's size (390 × 844, touch, a phone's identification). The page greets the computer with its
// device, long-polls the desk, speaks the phone's language, keeps its configuration inside its script
// element and runs under its own content policy without a complaint. What it offers reaches the speech
// bubble's page (served by the same program): a declined text, files accepted with the bubble's button
// that the page then uploads and that arrive byte for byte, and a phone the user trusts, whose next offer
// is taken without asking because its page keeps the secret it was given.
//
// With PHONE_SHOTS set to a folder, the test leaves screenshots of the page there (light and dark).
//
// Usage: node phone_page.test.mjs <path to quimbly>
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fail, withQuimbly } from "./harness.mjs";

const shots = process.env.PHONE_SHOTS;
const locales = join(import.meta.dirname, "..", "..", "apps", "shared", "locales");
const table = (id) => JSON.parse(readFileSync(join(locales, `${id}.json`), "utf8"));
const same = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
};
const ANDROID = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36";

await withQuimbly({ windows: ["quimbly", "bubble"] }, async (app) => {
  const { page: desk } = await app.openEnglishPage();
  await desk.goto(app.bridge.windows.quimbly);
  await desk.waitForSelector("body[data-ready=true]", { timeout: 20000 });
  const invoke = (command, args = {}) =>
    desk.evaluate(async ([c, a]) => (await import("/assets/bridge.js")).invoke(c, a), [command, args]);

  const started = await invoke("phone_start");
  if (started.running !== true) fail(`the link did not start: ${JSON.stringify(started)}`);
  same("the first start", started.firstTime, true);
  // The link names this machine's network address; the test reaches the same server over loopback, on
  // the port among the link's own that answers to the stored code.
  const code = JSON.parse(readFileSync(join(app.data, "brain", "shared-v1", "phone.json"), "utf8")).code;
  if (!/^[0-9a-f]{24}$/.test(code)) fail(`no code in phone.json: ${code}`);
  let base = null;
  const ports = typeof started.url === "string" ? [Number(new URL(started.url).port)] : [];
  for (let port = 53318; port <= 53327; port++) ports.push(port);
  for (const port of ports) {
    const url = `http://127.0.0.1:${port}/t/${code}/`;
    const answer = await fetch(`${url}app.css`).catch(() => null);
    if (answer?.status === 200) {
      base = url;
      break;
    }
  }
  if (!base) fail(`no port of the link answers: ${JSON.stringify(started)}`);

  const phone = async (locale) => {
    const context = await app.browser.newContext({
      locale,
      userAgent: ANDROID,
      viewport: { width: 390, height: 844 },
      deviceScaleFactor: 2,
      isMobile: true,
      hasTouch: true,
    });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (error) => problems.push(String(error)));
    // A refusal the page expects (no picture of the pet yet, the refused offer) is no complaint; a
    // broken policy or script is.
    page.on("console", (message) => {
      if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) problems.push(message.text());
    });
    const requests = [];
    page.on("request", (request) => requests.push({ method: request.method(), url: request.url(), body: request.postData() }));
    return { page, problems, requests };
  };
  const shoot = async (page, name) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `${name}-${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: "light" });
  };

  // ---- English: greets, polls, offers ----
  const en = table("en");
  const { page, problems, requests } = await phone("en-US");
  await page.goto(base);
  const config = JSON.parse(await page.$eval("#config", (node) => node.textContent));
  const pet = config.pet;
  await page.waitForFunction((text) => document.querySelector("#hello").textContent === text, en["phone.page.greeting"].replace("{pet}", pet), { timeout: 20000 });
  same("the title", await page.title(), en["phone.page.title"].replace("{pet}", pet));
  same("the language", await page.$eval("html", (node) => node.lang), "en");

  const hello = await app.until("the greeting", () => requests.find((r) => r.method === "POST" && r.url === `${base}hello`));
  const device = JSON.parse(hello.body).device;
  same("the device's name", device.name, "Pixel 8");
  if (!/^[0-9a-z]{8,32}$/.test(device.id)) fail(`the device id ${device.id}`);
  same("the id kept", await page.evaluate(() => localStorage.getItem("quimbly-device")), device.id);
  // The first poll answers at once; the next waits with the version it had.
  await app.until("the long poll", () => requests.some((r) => r.url === `${base}desk?v=0`));
  same("the first poll", requests.filter((r) => r.url.startsWith(`${base}desk`)).map((r) => r.url).slice(0, 2), [`${base}desk`, `${base}desk?v=0`]);
  same("the empty desk", await page.$eval("#empty", (node) => [node.hidden, node.textContent]), [false, en["phone.page.deskEmpty"]]);

  // The speech bubble, where offers are answered.
  const bubble = await (await app.browser.newContext({ locale: "en-US" })).newPage();
  const bubbleProblems = [];
  bubble.on("pageerror", (error) => bubbleProblems.push(String(error)));
  await bubble.goto(app.bridge.windows.bubble);
  await bubble.waitForSelector("html[data-ready=true]", { timeout: 20000 });
  const bubbleMode = () => bubble.$eval("#bubble", (node) => node.dataset.mode ?? "");
  const answerInBubble = async (label) => {
    await app.until("the offer in the bubble", async () => (await bubbleMode()) === "phone-offer");
    await bubble.getByRole("button", { name: label, exact: true }).click();
  };
  const noticeIs = (text) => page.waitForFunction((want) => document.querySelector("#notice-text").textContent === want, text, { timeout: 20000 });

  // Text is offered and declined in the bubble; the page says so.
  await page.fill("#text", "  hello from the phone  ");
  await page.tap("#send-text");
  await noticeIs(en["phone.page.waiting"].replace("{pet}", pet));
  const offer = requests.find((r) => r.method === "POST" && r.url === `${base}offer`);
  same("the offer", JSON.parse(offer.body), { device, files: [], text: "  hello from the phone  " });
  same("the offered text in the bubble", await bubble.$eval("#bubble .quote", (node) => node.textContent), "  hello from the phone  ");
  await answerInBubble(en["bubble.phone.reject"]);
  await noticeIs(en["phone.page.rejected"]);
  // White space alone is not sent.
  await page.fill("#text", "   ");
  await page.tap("#send-text");
  same("no offer of white space", requests.filter((r) => r.url === `${base}offer`).length, 1);
  // A text longer than the computer keeps is sent only as far as it keeps it, so the offer is taken.
  await page.fill("#text", "é".repeat(300000));
  await page.tap("#send-text");
  await noticeIs(en["phone.page.waiting"].replace("{pet}", pet));
  const long = requests.filter((r) => r.method === "POST" && r.url === `${base}offer`)[1];
  same("the long text sent", JSON.parse(long.body).text, "é".repeat(100000));
  await app.until("the long text in the bubble", async () =>
    (await bubble.$eval("#bubble .quote", (node) => node.textContent).catch(() => "")).startsWith("éé"));
  await answerInBubble(en["bubble.phone.reject"]);
  await noticeIs(en["phone.page.rejected"]);

  // A text accepted while the receive folder cannot be made is reported as received nowhere: the page
  // says why and keeps the text to send again; the bubble names the folder and why, and shows the text.
  const kept = (await invoke("phone_settings")).settings;
  const nowhere = join(app.data, "brain", "shared-v1", "phone.json", "in");
  await invoke("phone_save_settings", { settings: { ...kept, folder: nowhere } });
  await page.fill("#text", "keep me");
  await page.tap("#send-text");
  await answerInBubble(en["bubble.phone.accept"]);
  await noticeIs(en["phone.textNotSaved"].replace("{reason}", "Not a directory"));
  same("the text kept on the phone", await page.inputValue("#text"), "keep me");
  await app.until("the unsaved text in the bubble", async () =>
    (await bubble.$eval("#bubble [role=alert]", (node) => node.textContent).catch(() => "")) ===
      en["bubble.phone.textNotSaved"].replace("{folder}", nowhere).replace("{reason}", "Not a directory"));
  same("the unsaved text shown", await bubble.$eval("#bubble .quote", (node) => node.textContent), "keep me");
  await shoot(bubble, "bubble-text-not-saved");
  await invoke("phone_save_settings", { settings: kept });

  // Files chosen wait for "Send"; accepted in the bubble, they are uploaded and arrive as they were.
  const received = (await invoke("phone_settings")).folder;
  const photo = Buffer.from(Array.from({ length: 200000 }, (_, i) => (i * 7919) % 251));
  // One file chosen is named.
  await page.setInputFiles("#files", [{ name: "notes for mum.txt", mimeType: "text/plain", buffer: Buffer.from("n") }]);
  same("one chosen", await page.$eval("#chosen-count", (node) => node.textContent), en["phone.page.selectedOne"].replace("{name}", "notes for mum.txt"));
  // A long name is shown whole at the phone's width: wrapped, nothing of it cut or hidden.
  const longName = "holiday photos from the beach in August with everyone.jpg";
  await page.setInputFiles("#files", [{ name: longName, mimeType: "image/jpeg", buffer: Buffer.from("h") }]);
  const chosenShown = await page.$eval("#chosen-count", (node) => ({
    text: node.textContent,
    cut: node.scrollWidth > node.clientWidth + 1 || getComputedStyle(node).textOverflow === "ellipsis",
    lines: Math.round(node.getBoundingClientRect().height / parseFloat(getComputedStyle(node).lineHeight || "20")),
    inside: node.getBoundingClientRect().right <= document.querySelector("#chosen .chosen-actions").getBoundingClientRect().left,
  }));
  same("the long name chosen", chosenShown.text, en["phone.page.selectedOne"].replace("{name}", longName));
  if (chosenShown.cut || !chosenShown.inside) fail(`the long name is cut: ${JSON.stringify(chosenShown)}`);
  await page.setInputFiles("#files", [
    { name: "a.txt", mimeType: "text/plain", buffer: Buffer.from("a") },
    { name: "photo.jpg", mimeType: "image/jpeg", buffer: photo },
  ]);
  same("chosen", await page.$eval("#chosen-count", (node) => node.textContent), en["phone.page.selected"].replace("{count}", "2"));
  same("the files chosen, by name", await page.$$eval("#chosen-names li", (nodes) => nodes.map((node) => node.textContent)), ["a.txt", "photo.jpg"]);
  await shoot(page, "phone-en");
  await page.tap("#send");
  await app.until("the file offer in the bubble", async () =>
    (await bubble.$$eval("#bubble .files li", (nodes) => nodes.map((node) => node.textContent))).join() === "a.txt,photo.jpg");
  await answerInBubble(en["bubble.phone.accept"]);
  await noticeIs(en["phone.page.sent"].replace("{pet}", pet));
  same("a.txt arrived", readFileSync(join(received, "a.txt"), "utf8"), "a");
  if (!readFileSync(join(received, "photo.jpg")).equals(photo)) fail("photo.jpg did not arrive byte for byte");
  await app.until("the arrival in the bubble", async () => (await bubbleMode()) === "phone-arrived");
  same("the arrival's button", await bubble.$eval("#bubble .actions button", (node) => node.textContent), en["bubble.phone.reveal"]);

  // Trusted in the bubble: the page keeps its secret, and its next offer needs no answer.
  await page.setInputFiles("#files", [{ name: "b.txt", mimeType: "text/plain", buffer: Buffer.from("bb") }]);
  await page.tap("#send");
  await answerInBubble(en["bubble.phone.trust"]);
  await noticeIs(en["phone.page.sent"].replace("{pet}", pet));
  const secret = await page.evaluate(() => localStorage.getItem("quimbly-secret"));
  if (!/^[0-9a-f]{48}$/.test(secret ?? "")) fail(`the page kept no secret: ${secret}`);
  const stored = JSON.parse(readFileSync(join(app.data, "brain", "shared-v1", "phone.json"), "utf8"));
  same("the trusted phone", stored.trusted.map((d) => d.id), [device.id]);
  if (JSON.stringify(stored).includes(secret)) fail("phone.json holds the secret itself");
  const offersBefore = requests.filter((r) => r.url === `${base}offer`).length;
  await page.setInputFiles("#files", [{ name: "c.txt", mimeType: "text/plain", buffer: Buffer.from("ccc") }]);
  await page.tap("#send");
  await app.until("the trusted offer", () => requests.filter((r) => r.url === `${base}offer`).length === offersBefore + 1);
  same("the trusted offer's secret", JSON.parse(requests.filter((r) => r.url === `${base}offer`).at(-1).body).secret, secret);
  await app.until("c.txt", () => existsSync(join(received, "c.txt")));
  same("c.txt arrived", readFileSync(join(received, "c.txt"), "utf8"), "ccc");
  // The file is in place a moment before the bubble says so; an offer made in that moment would be
  // covered by the arrival.
  const arrivalTitle = en["bubble.phone.received"].replace("{name}", "c.txt");
  await app.until("c.txt's arrival in the bubble", async () =>
    (await bubble.$eval("#bubble .title", (node) => node.textContent).catch(() => "")) === arrivalTitle);
  if (bubbleProblems.length) fail(`the bubble complained: ${bubbleProblems.join("\n")}`);

  // Names that would read as something else: the bubble shows each file under the name it is stored
  // under, and the device's name and the text without their direction controls. Offered the way any
  // peer on the network could, outside the page.
  const bidi = ["Invoice-2026\u202efdp.exe", "report\u2067gpj.sh\u2069.txt", "\u200fשלום.txt"];
  const offered = await fetch(`${base}offer`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      device: { id: "bidi-phone", name: "Evil\u202e enohP" },
      files: bidi.map((name) => ({ name, size: 1 })),
      text: "pay \u2066\u202eenilno\u202c\u2069 now",
    }),
  }).then((r) => r.json());
  same("the bidi offer", offered.status, "pending");
  await app.until("the bidi offer in the bubble", async () =>
    (await bubble.$$eval("#bubble .files li", (nodes) => nodes.length).catch(() => 0)) === bidi.length);
  const shownNames = await bubble.$$eval("#bubble .files li", (nodes) => nodes.map((node) => node.textContent));
  same("the names shown", shownNames, ["Invoice-2026_fdp.exe", "report_gpj.sh_.txt", "_שלום.txt"]);
  same("the device shown", await bubble.$eval("#bubble .title", (node) => node.textContent), en["bubble.phone.offer"].replace("{device}", "Evil enohP"));
  same("the text shown", await bubble.$eval("#bubble .quote", (node) => node.textContent), "pay enilno now");
  await answerInBubble(en["bubble.phone.accept"]);
  // As a page would, the uploads wait for the answer (its text is saved first, then shown).
  await app.until("the accepted offer", async () =>
    (await fetch(`${base}offer/${offered.id}`).then((r) => r.json()).catch(() => ({}))).status === "accepted");
  for (const [index, shownName] of shownNames.entries()) {
    const put = await fetch(`${base}file/${offered.id}/${index}`, { method: "PUT", body: "x" });
    same(`upload ${index}`, put.status, 200);
    same(`upload ${index} answered`, await put.json(), { ok: true });
    same(`${shownName} arrived`, readFileSync(join(received, shownName), "utf8"), "x");
  }
  await shoot(bubble, "bubble-bidi-offer");
  if (bubbleProblems.length) fail(`the bubble complained: ${bubbleProblems.join("\n")}`);

  // Everything stays under the link's path, and nothing broke the page's policy.
  const outside = requests.filter((r) => !r.url.startsWith(base));
  if (outside.length) fail(`requests outside the link: ${JSON.stringify(outside)}`);
  if (problems.length) fail(`the page complained: ${problems.join("\n")}`);
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  if (width > 390) fail(`the page is ${width} pixels wide on a 390-pixel screen`);

  // ---- Japanese: the phone's language, not the computer's ----
  const ja = table("ja");
  const japanese = await phone("ja-JP");
  await japanese.page.goto(base);
  await japanese.page.waitForFunction((text) => document.querySelector("#pick-photos-label").textContent === text, ja["phone.page.pickPhotos"], { timeout: 20000 });
  same("the Japanese language", await japanese.page.$eval("html", (node) => node.lang), "ja");
  await shoot(japanese.page, "phone-ja");
  if (japanese.problems.length) fail(`the Japanese page complained: ${japanese.problems.join("\n")}`);

  // ---- The narrowest phone ----
  await japanese.page.setViewportSize({ width: 360, height: 740 });
  const narrow = await japanese.page.evaluate(() => document.documentElement.scrollWidth);
  if (narrow > 360) fail(`the page is ${narrow} pixels wide on a 360-pixel screen`);
  await shoot(japanese.page, "phone-ja-360");

  // A stopped link answers nothing more: the page a phone holds open sees it with the poll it had under
  // way. Started again, the link takes the first of its ports that is free: the same one, so the link the
  // phone kept leads back to it, unless another program (another test's) let a lower one go or took this
  // one meanwhile.
  await invoke("phone_stop");
  const after = await fetch(`${base}app.css`).then((r) => r.status).catch(() => "closed");
  same("after the stop", after, "closed");
  await japanese.page.waitForFunction(() => document.body.classList.contains("offline"), null, { timeout: 20000 });
  same("the page's state", await japanese.page.$eval("#link-state", (node) => node.textContent), ja["phone.page.offline"]);
  const again = await invoke("phone_start");
  if (again.running !== true) fail(`the link did not start again: ${JSON.stringify(again)}`);
  const status = (url) => fetch(`${url}app.css`).then((r) => r.status).catch(() => "closed");
  let restarted = base;
  if ((await status(base)) !== 200) {
    restarted = null;
    for (let port = 53318; port <= 53327 && !restarted; port++) {
      const url = `http://127.0.0.1:${port}/t/${code}/`;
      if ((await status(url)) === 200) restarted = url;
    }
    if (!restarted) fail(`no port of the link answers after a new start: ${JSON.stringify(again)}`);
    const port = (url) => Number(new URL(url).port);
    if (port(restarted) > port(base) && (await status(base)) === "closed") {
      fail(`after a new start the link took ${restarted}, though ${base} was free`);
    }
  }
  const polled = japanese.page.waitForResponse((r) => r.url() === `${restarted}desk` && r.status() === 200, { timeout: 20000 });
  if (restarted === base) await japanese.page.reload();
  else await japanese.page.goto(restarted);
  await polled;
  if (japanese.problems.length) fail(`the Japanese page complained: ${japanese.problems.join("\n")}`);
  await invoke("phone_stop");
});
