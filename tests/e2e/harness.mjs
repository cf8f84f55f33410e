// What every browser test shares: `quimbly --headless` started on a fresh home and runtime folder with
// none of the caller's desktop around it, its bridge.json waited for, headless Chromium launched, and
// everything stopped and removed again however the test ends. Every wait here ends after a bound.
//
//   await withQuimbly({ windows: ["quimbly"], env: { ... } }, async (app) => {
//     const browser = await app.launchBrowser();
//     ...
//   });
//
// Options:
//   windows   the windows bridge.json must name.
//   env       variables the program gets besides the clean ones (a brain scenario, say).
//   keyring   true: the program runs in a D-Bus session of its own with an unlocked keyring, so keys go
//             to a real Secret Service that ends with the test.
//   prepare   called with the app before the program starts, to fill its home or its extra folders,
//             or to add to `app.env`.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, existsSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { chromium } from "playwright-core";

// How long a test waits for anything by default.
export const WAIT_MS = 20000;
// How long it waits for a process to start (the program, the browser): a loaded machine of two cores
// beside a build takes far longer than the waits above; still well within ctest's two minutes.
export const START_MS = 60000;
// How long the program, and then its session, may take to end once told to.
const STOP_MS = 5000;

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function fail(message) {
  throw new Error(message);
}

// Polls `check` until it gives something truthy, which it returns; fails after `ms`, or at once when
// `stopped()` says why nothing more can come.
export async function until(what, check, ms = WAIT_MS, stopped = () => null) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    const why = stopped();
    if (why) throw new Error(`${why} while waiting for ${what}`);
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The window's own dialog that asks (frontend/assets/asking.js), answered as the user would, with the
// browser's own dialogs watched for: in the desktop's window WebKit titles those with the page's address,
// so none may open. One that does is dismissed, and fails the next answer or check().
//   const asks = windowAsks(page);
//   await page.click("button.remove");
//   const asked = await asks.answer("cancel"); // "cancel", "escape" or "confirm"
export const ASKING = "dialog.asking[open]";
export function windowAsks(page) {
  const opened = [];
  page.on("dialog", (dialog) => {
    opened.push(`${dialog.type()} "${dialog.message()}"`);
    dialog.dismiss().catch(() => {});
  });
  const check = () => {
    if (opened.length) fail(`the browser's own dialog opened: ${opened.join("; ")}`);
  };
  return {
    check,
    // Waits for the dialog, gives it `choice`, and waits for it to go. Returns what it asked: its title,
    // its text, its confirming button's label, and whether that button is drawn as destructive.
    async answer(choice) {
      await until("the window's own dialog", async () => (await page.$(ASKING)) !== null, WAIT_MS, () => (opened.length ? `the browser's own dialog opened (${opened.join("; ")})` : null));
      const asked = await page.$eval(ASKING, (dialog) => ({
        title: dialog.querySelector("h3").textContent,
        text: dialog.querySelector(".question, label").textContent,
        confirm: dialog.querySelector("button[type=submit]").textContent,
        danger: dialog.querySelector("button[type=submit]").classList.contains("danger"),
        cancel: dialog.querySelector("button.cancel").textContent,
      }));
      if (choice === "escape") await page.keyboard.press("Escape");
      else if (choice === "cancel") await page.click(`${ASKING} button.cancel`);
      else if (choice === "confirm") await page.click(`${ASKING} button[type=submit]`);
      else fail(`no answer "${choice}"`);
      await page.waitForSelector("dialog.asking", { state: "detached", timeout: WAIT_MS });
      check();
      return asked;
    },
  };
}

// Every file below `folder` whose bytes hold `text` (none when the folder does not exist).
export function filesHolding(folder, text) {
  const hits = [];
  if (!existsSync(folder)) return hits;
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    const info = statSync(path, { throwIfNoEntry: false });
    if (!info) continue;
    if (info.isDirectory()) hits.push(...filesHolding(path, text));
    else if (info.isFile() && readFileSync(path).includes(text)) hits.push(path);
  }
  return hits;
}

// The live processes below `root`, with their parents and command names.
export function processesBelow(root) {
  const all = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const [state, parent] = stat.slice(close + 2).split(" ");
      if (state !== "Z") all.set(Number(name), { parent: Number(parent), comm });
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const below = new Set([root]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, { parent, comm }] of all) {
      if (below.has(parent) && !below.has(pid)) {
        below.add(pid);
        found.push({ pid, parent, comm });
        grew = true;
      }
    }
  }
  return found;
}

const BROWSER_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--lang=en-US",
];

// The keeper's script ($1: the mark): it reads its standard input until this process's end closes it,
// then ends whatever carries the mark, scanning again until a scan finds none.
const KEEPER = `cat >/dev/null
i=0
while [ "$i" -lt 100 ]; do
  left=
  for f in $(grep -lszxF -- "$1" /proc/[0-9]*/environ); do
    p=\${f%/environ}; kill -9 "\${p#/proc/}" 2>/dev/null && left=1
  done
  [ -z "$left" ] && exit 0
  i=$((i + 1))
done`;

let runs = 0;

// The program to test, from the command line: `node <test> <path to quimbly>`.
function programFromArguments() {
  const program = process.argv[2];
  if (!program) {
    console.error(`usage: node ${basename(process.argv[1] ?? "test.mjs")} <quimbly>`);
    process.exit(2);
  }
  return program;
}

class App {
  constructor(program, options) {
    this.program = program;
    this.options = options;
    this.folders = [];
    this.home = this.folder("home");
    this.runtime = this.folder("run");
    // Only what the program needs: no display, session bus, data or language settings of the caller.
    this.env = {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: this.home,
      XDG_RUNTIME_DIR: this.runtime,
      LANGUAGE: "en",
      LANG: "en_US.UTF-8",
      ...(options.env ?? {}),
    };
    // The program's standard output, and that with its error output.
    this.stdout = "";
    this.output = "";
    this.exited = null;
    this.child = null;
    this.keeper = null;
    this.browser = null;
    this.bridge = null;
  }

  // A fresh folder, removed when the test ends.
  folder(name) {
    const path = mkdtempSync(join(tmpdir(), `quimbly-e2e-${name}-`));
    this.folders.push(path);
    return path;
  }

  // Quimbly's data directory in the test's home.
  get data() {
    return join(this.home, ".local", "share", "app.quimbly.desktop");
  }

  async start() {
    const run = this.options.keyring
      ? [
          "dbus-run-session",
          [
            "--",
            "sh",
            "-c",
            [
              'cd "$HOME" || exit 77',
              "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77",
              'exec "$1" --headless',
            ].join("\n"),
            "sh",
            this.program,
          ],
        ]
      : [this.program, ["--headless"]];
    // Everything of the program's session carries a mark of its own, and a keeper outside this process's
    // tree ends all that carries it once this process has ended, however it ends: ctest ends a test at
    // its limit by killing node alone, and the program's group (detached) and the daemons that leave it
    // would run on.
    const mark = `QUIMBLY_TEST_SESSION=e2e-${process.pid}-${++runs}`;
    this.env.QUIMBLY_TEST_SESSION = mark.slice(mark.indexOf("=") + 1);
    // `setsid -f` puts the keeper outside this process's tree; the shell between stays, reading the
    // same pipe, because node closes a child's standard input once the child has ended.
    this.keeper = spawn("sh", ["-c", 'setsid -f sh -c "$1" keeper "$2"; exec cat >/dev/null', "sh", KEEPER, mark], {
      env: { PATH: process.env.PATH ?? "/usr/bin:/bin" },
      stdio: ["pipe", "ignore", "ignore"],
    });
    this.keeper.on("error", () => {});
    this.keeper.unref();
    // A process group of its own, so that stopping it reaches the session's daemons too.
    this.child = spawn(run[0], run[1], { env: this.env, stdio: ["ignore", "pipe", "pipe"], detached: true });
    this.child.stdout.on("data", (chunk) => {
      this.stdout += chunk;
      this.output += chunk;
    });
    this.child.stderr.on("data", (chunk) => {
      this.output += chunk;
      process.stderr.write(chunk);
    });
    this.child.once("exit", (code, signal) => (this.exited = code ?? signal));
    this.child.once("error", (error) => (this.exited = String(error)));

    const bridgePath = join(this.runtime, "app.quimbly.desktop", "bridge.json");
    this.bridge = await this.until(
      "bridge.json",
      () => (existsSync(bridgePath) ? JSON.parse(readFileSync(bridgePath, "utf8")) : null),
      START_MS,
    );
    for (const window of this.options.windows ?? []) {
      if (!this.bridge.windows?.[window]) fail(`bridge.json lacks the ${window} window: ${JSON.stringify(this.bridge)}`);
    }
  }

  // `until`, failing at once when the program has ended.
  until(what, check, ms = WAIT_MS) {
    return until(what, check, ms, () =>
      this.exited === null ? null : `the program ended (${this.exited}): ${this.output.slice(-2000)}`,
    );
  }

  // The program's live processes (with the D-Bus session's, when it has one).
  processes() {
    return this.child ? processesBelow(this.child.pid) : [];
  }

  // The process ids of this run's keyring daemon (`keyring: true`), found by the home folder it was
  // started with: it leaves the program's process tree as it starts.
  keyringDaemons() {
    const home = Buffer.from(`HOME=${this.home}\0`);
    return readdirSync("/proc")
      .filter((name) => /^\d+$/.test(name))
      .filter((name) => {
        try {
          return (
            readFileSync(`/proc/${name}/comm`, "utf8").startsWith("gnome-keyring") &&
            readFileSync(`/proc/${name}/environ`).includes(home)
          );
        } catch {
          return false; // gone meanwhile, or not ours to read
        }
      })
      .map(Number);
  }

  // Records every command `page` calls and holds those `holds(call)` picks, for the test to pace:
  // `called(command)` lists the calls of a command, `take(command)` waits for a held call and hands it
  // over as {call, route}, `answer(command, reply)` answers one with `reply` and gives its call; `held`
  // is the list of calls waiting, which another route of the test may add to.
  async holdCommands(page, holds) {
    const calls = [];
    const held = [];
    await page.route("**/ipc/invoke", async (route) => {
      const call = JSON.parse(route.request().postData());
      calls.push(call);
      if (holds(call)) held.push({ call, route });
      else await route.continue();
    });
    const take = async (command) => {
      const at = await this.until(`a held ${command}`, () => held.findIndex((h) => h.call.command === command) + 1);
      return held.splice(at - 1, 1)[0];
    };
    const answer = async (command, reply) => {
      const { route, call } = await take(command);
      await route.fulfill({ contentType: "application/json", body: JSON.stringify(reply) });
      return call;
    };
    return { calls, held, called: (command) => calls.filter((call) => call.command === command), take, answer };
  }

  // `args`: more of Chromium's switches, for this test's browser.
  async launchBrowser(args = []) {
    this.browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: [...BROWSER_ARGS, ...args], timeout: START_MS });
    return this.browser;
  }

  // A page in a new browser whose language is English, and the list of script errors it raises (and of
  // what its content policy refused).
  async openEnglishPage({ args = [] } = {}) {
    const context = await (await this.launchBrowser(args)).newContext({ locale: "en-US" });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    // The pages are served under the desktop's Content-Security-Policy: whatever it refuses fails too.
    page.on("console", (message) => {
      if (message.type() !== "error" || !message.text().includes("Content Security Policy")) return;
      const { url, lineNumber } = message.location();
      errors.push(`${message.text()} (${url}:${lineNumber})`);
    });
    return { page, errors };
  }

  async stop() {
    if (this.browser) {
      await Promise.race([this.browser.close(), sleep(STOP_MS)]);
    }
    if (this.child && this.exited === null) {
      const ended = new Promise((resolve) => this.child.once("exit", resolve));
      for (const signal of ["SIGTERM", "SIGKILL"]) {
        try {
          process.kill(-this.child.pid, signal);
        } catch {
          break; // the group is gone
        }
        if (await Promise.race([ended.then(() => true), sleep(STOP_MS).then(() => false)])) break;
      }
    }
    // The keeper ends whatever of the session is still left.
    this.keeper?.stdin.end();
    for (const folder of this.folders) rmSync(folder, { recursive: true, force: true });
  }
}

/** Writes the companion's folder in `app`'s data as its settings leave it set up and switched on (English), already upgraded. */
export function companionSwitchedOn(app) {
  const folder = join(app.data, "brain", "shared-v1");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "migration.json"), JSON.stringify({ backup: "backup-v1-e2e", overflow: 0, version: 1 }));
  writeFileSync(join(folder, "settings.json"), JSON.stringify({ credentialRef: "none", enabled: true, language: "en" }));
}

/**
 * The calls of `method` the stand-in brain received, as they arrived, from its record file `record`
 * (COMPANION_BRAIN_RECORD). Only whole lines count: a long call (a picture) reaches the file in several
 * writes, and what follows the last line end may be the start of one still being written.
 */
export function brainCalls(record, method) {
  if (!existsSync(record)) return [];
  const lines = readFileSync(record, "utf8").split("\n").slice(0, -1);
  return lines.filter(Boolean).map((line) => JSON.parse(line)).filter((call) => call.method === method);
}

// Runs `test` with the program started as `options` say; stops it and removes its folders however the
// test ends.
export async function withQuimbly(options, test) {
  const app = new App(programFromArguments(), options);
  try {
    await options.prepare?.(app);
    await app.start();
    await test(app);
  } finally {
    await app.stop();
  }
}
