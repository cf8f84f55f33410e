// End to end in a real browser: what the phone sends is held beside the pet, and the user removes,
// brings back, locks and clears it in the open panel. The program runs headless on a fresh home; its
// phone link is started and curl plays the phone over loopback (an offer, then the uploads), each offer
// accepted through "phone_answer" as the speech bubble does. The pet page (a real Chromium page of the
// program) holds the files of one offer as one stack, a file alone and the saved text as items of their
// own, and keeps them in the holding area's document: every step is checked in files.json, and after a
// reload, in what the page shows again. With the keyboard: Enter opens a stack, Escape goes back,
// Delete removes. A file that vanished is marked; a save the core refuses is said, and nothing is lost.
//
// With HELD_SHOTS set to a folder, the test leaves screenshots of the open panel there, light and dark.
//
// Usage: node held_files_phone.test.mjs <path to quimbly>
import { spawnSync } from "node:child_process";
import { readFileSync, rmSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { fail, withQuimbly } from "./harness.mjs";

const same = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
};

await withQuimbly({ windows: ["pet"] }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 520, height: 520 });
  await page.goto(app.bridge.windows.pet);
  await page.waitForSelector("#held", { state: "attached", timeout: 20000 });
  const invoke = (command, args = {}) => page.evaluate(async ([c, a]) => (await import("/assets/bridge.js")).invoke(c, a), [command, args]);
  const filesJson = join(app.data, "file-transfer", "files.json");
  const stored = () => JSON.parse(readFileSync(filesJson, "utf8")).state;
  // The held items as files.json keeps them: each item's kind, file names, and whether it is locked.
  const summary = (list) => list.map((item) => [item.kind, item.paths.map((path) => basename(path)), item.locked === true]);
  const storedIs = (what, items, lastRemoved) =>
    app
      .until(`files.json ${what}`, () => {
        const now = stored();
        return JSON.stringify([summary(now.items), summary(now.lastRemoved)]) === JSON.stringify([items, lastRemoved]);
      })
      .catch((error) => fail(`${error.message}: ${JSON.stringify(stored())}`));
  // What the page shows: the piles' names and whether each is locked, and the open panel's rows.
  const shown = () =>
    page.evaluate(() => ({
      piles: [...document.querySelectorAll("#held > .pile[data-id]")].map((pile) => [pile.querySelector(".name").textContent, pile.classList.contains("locked")]),
      rows: [...document.querySelectorAll("#held .held-panel li")].map((row) => row.getAttribute("aria-label") ?? row.textContent),
    }));
  const showsPiles = async (what, piles) => {
    await app.until(`the piles ${what}`, async () => JSON.stringify((await shown()).piles) === JSON.stringify(piles)).catch(async (error) => fail(`${error.message}: ${JSON.stringify(await shown())}`));
  };
  const reloadShows = async (what, piles) => {
    await page.reload();
    await showsPiles(`${what}, after a reload`, piles);
  };

  // ---- The phone: the link started, curl as its page ----
  const started = await invoke("phone_start");
  if (started.running !== true) fail(`the link did not start: ${JSON.stringify(started)}`);
  const code = JSON.parse(readFileSync(join(app.data, "brain", "shared-v1", "phone.json"), "utf8")).code;
  let base = null;
  const ports = typeof started.url === "string" ? [Number(new URL(started.url).port)] : [];
  for (let port = 53318; port <= 53327; port++) ports.push(port);
  for (const port of ports) {
    const url = `http://127.0.0.1:${port}/t/${code}/`;
    if ((await fetch(`${url}app.css`).catch(() => null))?.status === 200) {
      base = url;
      break;
    }
  }
  if (!base) fail(`no port of the link answers: ${JSON.stringify(started)}`);
  const curl = (rest, args) => {
    const run = spawnSync("curl", ["-sS", "--noproxy", "*", "--max-time", "30", "-H", "Expect:", "-w", "\n%{http_code}", ...args, `${base}${rest}`], {
      encoding: "utf8",
      timeout: 40000,
    });
    const lines = (run.stdout ?? "").split("\n");
    return { status: Number(lines.pop()), body: lines.join("\n") };
  };
  const device = { id: "held-files-phone", name: "Pixel" };
  const received = (await invoke("phone_settings")).folder;
  // An offer of `files` ({name, bytes}) and `text`, accepted on the computer, then each file uploaded.
  const send = async (files, text = undefined) => {
    const offer = curl("offer", ["-H", "Content-Type: application/json", "--data-binary", JSON.stringify({ device, files: files.map((f) => ({ name: f.name, size: f.bytes.length })), text })]);
    if (offer.status !== 200) fail(`the offer was refused: ${offer.status} ${offer.body}`);
    const { id, status } = JSON.parse(offer.body);
    same("the offer's status", status, "pending");
    same("the answer", await invoke("phone_answer", { id, answer: "accept" }), null);
    for (const [index, file] of files.entries()) {
      const source = join(app.home, `upload-${file.name}`);
      writeFileSync(source, file.bytes);
      const put = curl(`file/${id}/${index}`, ["-T", source]);
      if (put.status !== 200) fail(`the upload of ${file.name} was refused: ${put.status} ${put.body}`);
    }
  };

  const beach = { name: "beach.png", bytes: Buffer.from(Array.from({ length: 70000 }, (_, i) => (i * 31) % 256)) };
  const notes = { name: "notes.md", bytes: Buffer.from("# Notes\n") };
  const report = { name: "report.pdf", bytes: Buffer.from("%PDF-1.4\n".repeat(100)) };

  // Two files of one offer: one stack.
  await send([beach, notes]);
  await storedIs("with the offer's stack", [["stack", ["beach.png", "notes.md"], false]], []);
  if (!readFileSync(join(received, "beach.png")).equals(beach.bytes)) fail("beach.png did not arrive byte for byte");
  same("where the stack's files are", stored().items[0].paths, [join(received, "beach.png"), join(received, "notes.md")]);
  await showsPiles("with the stack", [["2 files", false]]);
  // A text and a file of the next offer: the text is an item of its own, the file another.
  await send([report], "call the plumber");
  await app.until("three items held", () => stored().items.length === 3);
  const textPath = stored().items[1].paths[0];
  await storedIs("with the text and the file", [["stack", ["beach.png", "notes.md"], false], ["file", [basename(textPath)], false], ["file", ["report.pdf"], false]], []);
  if (!/^Text from phone .*\.txt$/.test(basename(textPath)) || readFileSync(textPath, "utf8") !== "call the plumber") fail(`the saved text: ${textPath}`);
  const textName = basename(textPath);
  await reloadShows("with the three items", [["2 files", false], [textName, false], ["report.pdf", false]]);

  // ---- The panel, as the tray's "Show held files" opens it ----
  const panelOpen = async () => {
    await invoke("lab_expand");
    await page.waitForSelector("#held .held-panel .held-row", { timeout: 20000 });
  };
  const row = (name) => page.locator("#held .held-panel .held-row", { has: page.locator(".name", { hasText: name }) });
  await panelOpen();
  // Opened for good, the panel has the keyboard: its first row is in focus, and every control is named.
  same("the focus", await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "2 files, beach.png, notes.md");
  const unnamed = await page.evaluate(() => [...document.querySelectorAll("#held .held-panel button, #held .held-panel [tabindex]")].filter((node) => !node.getAttribute("aria-label")).map((node) => node.outerHTML));
  same("controls without a name", unnamed, []);
  // Enter opens the stack: its files by name, each with a handle of its own; Escape goes back.
  await page.keyboard.press("Enter");
  await page.waitForSelector("#held .held-panel .held-file", { timeout: 20000 });
  same("the open stack", (await shown()).rows, ["beach.png", "notes.md"]);
  same("its handles", await page.$$eval("#held .held-file .handle", (nodes) => nodes.map((node) => node.getAttribute("aria-label"))), ["Drag “beach.png” out", "Drag “notes.md” out"]);
  if (HELD_SHOTS()) await shoot("stack");
  await page.keyboard.press("Escape");
  await page.waitForSelector("#held .held-panel .held-row", { timeout: 20000 });
  same("the focus back on the stack", await page.evaluate(() => document.activeElement?.dataset.id), stored().items[0].id);

  // ---- Remove (Delete), undo, lock, remove all: each kept in files.json and shown after a reload ----
  const steps = [
    {
      what: "the file removed with Delete",
      act: async () => {
        await row("report.pdf").focus();
        await page.keyboard.press("Delete");
      },
      items: [["stack", ["beach.png", "notes.md"], false], ["file", [textName], false]],
      lastRemoved: [["file", ["report.pdf"], false]],
      piles: [["2 files", false], [textName, false]],
    },
    {
      what: "the removal undone",
      act: () => page.locator("#held .held-panel .undo").click(),
      items: [["stack", ["beach.png", "notes.md"], false], ["file", [textName], false], ["file", ["report.pdf"], false]],
      lastRemoved: [],
      piles: [["2 files", false], [textName, false], ["report.pdf", false]],
    },
    {
      what: "the stack locked",
      act: () => row("2 files").locator(".lock").click(),
      items: [["stack", ["beach.png", "notes.md"], true], ["file", [textName], false], ["file", ["report.pdf"], false]],
      lastRemoved: [],
      piles: [["2 files", true], [textName, false], ["report.pdf", false]],
    },
    {
      what: "all removed but the locked stack",
      act: () => page.locator("#held .held-panel .remove-all").click(),
      items: [["stack", ["beach.png", "notes.md"], true]],
      lastRemoved: [["file", [textName], false], ["file", ["report.pdf"], false]],
      piles: [["2 files", true]],
    },
    {
      what: "a locked item kept through Delete",
      act: async () => {
        await row("2 files").focus();
        await page.keyboard.press("Delete");
      },
      items: [["stack", ["beach.png", "notes.md"], true]],
      lastRemoved: [["file", [textName], false], ["file", ["report.pdf"], false]],
      piles: [["2 files", true]],
    },
    {
      what: "the clearing undone",
      act: () => page.locator("#held .held-panel .undo").click(),
      items: [["stack", ["beach.png", "notes.md"], true], ["file", [textName], false], ["file", ["report.pdf"], false]],
      lastRemoved: [],
      piles: [["2 files", true], [textName, false], ["report.pdf", false]],
    },
  ];
  for (const step of steps) {
    await panelOpen();
    await step.act();
    await storedIs(`with ${step.what}`, step.items, step.lastRemoved);
    if (step.what === "the stack locked") {
      // The page draws what the program answers, a moment after files.json has it.
      await app.until("the locked row", async () => (await row("2 files").locator(".lock").getAttribute("aria-label")) === "Unlock “2 files”");
      // Its × stays where it was, unusable: the buttons beside it keep their places.
      if (!(await row("2 files").locator(".remove").isDisabled())) fail("a locked item can be removed");
      if (HELD_SHOTS()) await shoot("locked");
    }
    await reloadShows(`with ${step.what}`, step.piles);
  }

  // ---- Received files the user discards leave the piles; the rest of a stack stays ----
  same("the discard", await invoke("phone_discard", { paths: [textPath, join(received, "notes.md")] }), null);
  await storedIs("after the discard", [["file", ["beach.png"], true], ["file", ["report.pdf"], false]], []);

  // ---- A file that vanished is marked, and stays until the user removes it ----
  rmSync(join(received, "report.pdf"));
  await panelOpen();
  await app.until("the vanished file marked", async () => (await shown()).rows.includes("report.pdf, No longer there"));
  await storedIs("with the vanished file still held", [["file", ["beach.png"], true], ["file", ["report.pdf"], false]], []);

  // ---- A save the core refuses: the panel says so and shows what is kept ----
  await page.route("**/ipc/invoke", async (route) => {
    if (JSON.parse(route.request().postData()).command !== "lab_remove") return route.continue();
    await route.fulfill({ contentType: "application/json", body: JSON.stringify({ error: "disk full" }) });
  });
  await row("report.pdf").locator(".remove").click();
  await page.waitForSelector("#held .held-panel .held-problem", { timeout: 20000 });
  same("what the panel says", await page.$eval("#held .held-panel .held-problem", (node) => node.textContent), "Couldn't save the held files");
  same("the rows kept", (await shown()).rows, ["beach.png, Locked", "report.pdf, No longer there"]);
  await storedIs("unchanged by the refused save", [["file", ["beach.png"], true], ["file", ["report.pdf"], false]], []);

  if (errors.length > 0) fail(`script errors: ${errors.join("; ")}`);

  function HELD_SHOTS() {
    return process.env.HELD_SHOTS;
  }
  async function shoot(name) {
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(HELD_SHOTS(), `held-phone-${name}-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
  }
});
console.log("held_files_phone: ok");
