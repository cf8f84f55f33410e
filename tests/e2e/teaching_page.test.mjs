// End to end in a real browser: what the sample pet was taught, in the Quimbly window's pet library,
// against `quimbly --headless` on a fresh home where two drafts wait for the pet: a lesson that adds a
// "Wiggle" played on a double-click and on weekday mornings, and a hop.
//
// First, rules of every kind are told in words, and the rules that make a learned action's plan are
// told from the others. The lesson shows its summary, its action playing, marked new, and its rules in
// words. The hop is discarded: a cancelled confirmation keeps it, a confirmed one takes its folder away.
// The lesson is accepted: its draft goes and the pet's layer (its archive) has the action and both rules.
// An agent then delivers a livelier wiggle through the inbox: its draft shows, as replacing the Wiggle. The learned actions list the Wiggle
// playing, with its plan as its rules say; a plan the core refuses shows the refusal under the action
// and saves nothing; the plan changed (at random instead of on a double-click, every day instead of on
// weekdays) is saved as the rules of the layer. The versions list the start, before anything was
// learned, with what it held; going back to it empties the layer. Last, the livelier wiggle is accepted
// and then forgotten.
//
// With TEACHING_SHOTS set to a folder, the test leaves screenshots there, light and dark, in a window of
// a screen 800 pixels high: the drafts, then the learned actions and the versions.
//
// Usage: node teaching_page.test.mjs <path to quimbly>
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { fail, until, WAIT_MS, windowAsks, withQuimbly } from "./harness.mjs";
import { rgbaPicture } from "./png.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const table = (id) => JSON.parse(readFileSync(join(here, "..", "..", "apps", "shared", "locales", `${id}.json`), "utf8"));
const en = table("en");
const shots = process.env.TEACHING_SHOTS ?? null;

const PET = "pimsy";
const LESSON = { id: "1700000000-0e2e0a01", summary: "Wiggle on a double-click and on weekday mornings", receivedAt: 1700000000 };
const HOP = { id: "1700000100-0e2e0a02", summary: "A little hop", receivedAt: 1700000100 };
const LIVELY = { id: null, summary: "A livelier wiggle" }; // its id is made when the inbox takes it in
const WIGGLE = { label: "Wiggle", image: "actions/wiggle.png", durations: [110, 110, 110, 110, 110] };
const LIVELIER = { label: "Livelier wiggle", image: "actions/wiggle.png", durations: [80, 80, 80, 80] };
const WAVE = { label: "Big wave", image: "actions/waving.png", durations: [150, 150, 150] };
const HOP_ACTION = { label: "Hop", image: "actions/hop.png", durations: [100, 100] };
const playWiggle = [{ play: "wiggle" }];
const DOUBLE = { id: "double-wiggle", label: "Wiggle", enabled: true, when: { type: "event", event: "double-click" }, do: playWiggle };
const MORNINGS = { id: "daily-wiggle", label: "Wiggle", enabled: true, when: { type: "clock", at: "09:30", days: [1, 2, 3, 4, 5] }, do: playWiggle };

// ---- A strip as a real PNG: `frames` cells of 192 × 208 in one row, RGBA, a dot in each cell ----

function stripPng(frames) {
  const picture = rgbaPicture(frames * 192, 208);
  for (let frame = 0; frame < frames; frame++) {
    for (let y = 80; y < 128; y++) {
      for (let x = frame * 192 + 72; x < frame * 192 + 120; x++) picture.set(x, y, [60, 140 + frame * 20, 220, 255]);
    }
  }
  return picture.png();
}

// A draft as intake stores it: the manifest, its strips under actions/ and when it arrived.
function writeDraft(data, draft, manifest) {
  const folder = join(data, "drafts", draft.id);
  mkdirSync(join(folder, "actions"), { recursive: true });
  const full = { kind: "pet-teaching", schemaVersion: 1, petId: PET, summary: draft.summary, ...manifest };
  writeFileSync(join(folder, "teaching.json"), JSON.stringify(full, null, 2));
  for (const [name, action] of Object.entries(manifest.actions ?? {})) {
    writeFileSync(join(folder, "actions", `${name}.png`), stripPng(action.durations.length));
  }
  writeFileSync(join(folder, "received.json"), JSON.stringify({ receivedAt: draft.receivedAt }));
}

const options = {
  windows: ["quimbly"],
  prepare(app) {
    writeDraft(app.data, LESSON, { actions: { wiggle: WIGGLE }, rules: [DOUBLE, MORNINGS] });
    writeDraft(app.data, HOP, { actions: { hop: HOP_ACTION } });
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
  // Times are on the language's clock; ICU may set a narrow no-break space before AM and PM.
  const plain = (text) => text.replace(/\s/g, " ");
  // The page says what a change did once the core has answered, which may come after the snapshot
  // that shows the change: the notice is waited for.
  const noticeSays = (text) =>
    app.until(`the notice "${text}"`, async () => (await page.textContent("#notice")) === text);
  const fill = (text, params) => text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
  const asks = windowAsks(page);
  // What a question asked, and with which button.
  const question = ({ text, confirm }) => [text, confirm];
  const part = `.teaching[data-pet-id="${PET}"]`;
  const ready = () => waitFor(`${part}[data-state="ready"]`);
  const archiveFile = join(app.data, "pets", PET, "custom", "action-library.json");
  const layer = () => JSON.parse(readFileSync(archiveFile, "utf8")).layer;
  const draftAt = (draft) => `${part} li.draft[data-id="${draft.id}"]`;
  const learnedAt = (name) => `${part} .learned li.learned-action[data-name="${name}"]`;
  const shoot = async (name, selector) => {
    if (!shots) return;
    await page.setViewportSize({ width: 1080, height: 740 }); // a window on a screen 800 pixels high
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.locator(selector).scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `teaching-${name}-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 1080, height: 700 });
  };

  await page.goto(app.bridge.windows.quimbly);
  await waitFor("body[data-ready=true]");
  // ---- Rules of every kind in words, and which of them make a learned action's plan ----
  const actions = { wiggle: WIGGLE, waving: WAVE };
  const rule = (when, steps = playWiggle, more = {}) => ({ id: "r", label: "R", enabled: true, when, do: steps, ...more });
  const WORDS = [
    [rule({ type: "every", minutes: 10 }), "Every 10 min: play “Wiggle”"],
    [rule({ type: "random", weight: 0.25 }), "Now and then at random (weight 0.25): play “Wiggle”"],
    [
      rule({ type: "pet-idle", minutes: 20 }, [{ play: "wiggle", repeat: 2 }, { wait: 1500 }, { play: "jumping" }], { cooldownMinutes: 60 }),
      `After 20 min without being touched: play “Wiggle” 2 times, then wait 1.5 s, then play “${en["main.savedActions.base.jumping"]}” (at most once every 60 min)`,
    ],
    [rule({ type: "clock", at: "*:15" }, [{ play: "waving" }], { enabled: false, chance: 0.5 }), "Every hour at minute 15: play “Big wave” (50% of the time, off)"],
    [rule({ type: "clock", at: "08:00", days: [0, 6] }), "On Sun, Sat at 8:00 AM: play “Wiggle”"],
    [rule({ type: "clock", at: "08:00", windowMinutes: 30 }), "Every day at 8:00 AM: play “Wiggle”"],
    [rule({ type: "idle", minutes: 5 }), "After 5 min away from the computer: play “Wiggle”"],
    [rule({ type: "active", minutes: 45 }), "After 45 min of using the computer: play “Wiggle”"],
    [rule({ type: "event", event: "focus-done" }), "When a focus session is completed: play “Wiggle”"],
  ];
  const double = { type: "event", event: "double-click" };
  const PLANS = [
    [rule(double), "double"],
    [rule({ type: "random", weight: 3 }), "random"],
    [rule({ type: "clock", at: "07:05" }), "daily"],
    [rule({ type: "clock", at: "07:05", days: [1, 2, 3, 4, 5] }), "daily"],
    [rule({ type: "clock", at: "07:05", days: [1, 2, 3, 4] }), null],
    [rule({ type: "clock", at: "07:05", windowMinutes: 30 }), null],
    [rule({ type: "clock", at: "*:05" }), null],
    [rule(double, playWiggle, { enabled: false }), null],
    [rule(double, playWiggle, { chance: 0.5 }), null],
    [rule(double, [{ play: "wiggle", repeat: 2 }]), null],
    [rule(double, [{ play: "wiggle" }, { wait: 100 }]), null],
    [rule(double, [{ play: "waving" }]), null], // the pet's own wave, even redrawn
    [rule(double, [{ play: "hop" }]), null], // no such learned action
    [rule({ type: "event", event: "click" }), null],
  ];
  const read = await page.evaluate(
    async ({ words, plans, actions }) => {
      const module = await import("/assets/teaching_words.js");
      return {
        words: words.map(([each]) => module.ruleInWords(each, actions)),
        plans: plans.map(([each]) => module.planOccasion(each, actions)?.kind ?? null),
      };
    },
    { words: WORDS, plans: PLANS, actions },
  );
  expect("rules in words", read.words.map(plain), WORDS.map(([, words]) => words));
  expect("plan occasions", read.plans, PLANS.map(([, kind]) => kind));

  await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("open_quimbly"));
  await page.click('nav button[data-section="pet"]');
  await waitFor(draftAt(LESSON));

  // ---- The lesson: its summary, its action playing, its rules in words ----
  expect("the drafts listed", await page.$$eval(`${part} li.draft`, (items) => items.map((item) => item.dataset.id)), [LESSON.id, HOP.id]);
  expect("the lesson's summary", await page.textContent(`${draftAt(LESSON)} .draft-summary`), LESSON.summary);
  const taughtBy = (draft) =>
    page.$$eval(`${draftAt(draft)} li.taught`, (items) =>
      items.map((item) => ({ name: item.dataset.name, label: item.querySelector(".action-label").textContent, badge: item.querySelector(".badge").textContent })),
    );
  expect("the lesson's actions", await taughtBy(LESSON), [{ name: "wiggle", label: WIGGLE.label, badge: en["main.teaching.draft.new"] }]);
  const playing = async (preview) => {
    await page.waitForFunction((selector) => Number(document.querySelector(selector)?.dataset.frame) > 0, preview, { timeout: WAIT_MS });
    const strip = await page.$eval(preview, (look) => look.style.backgroundImage);
    if (!strip.startsWith('url("data:image/png;base64,')) fail(`${preview} shows ${strip.slice(0, 40)}`);
  };
  await playing(`${draftAt(LESSON)} li.taught[data-name="wiggle"] .preview`);
  const play = fill(en["main.teaching.rule.play"], { label: WIGGLE.label });
  const sentence = (when) => fill(en["main.teaching.rule.sentence"], { when, steps: play });
  expect("the lesson's rules", await page.$$eval(`${draftAt(LESSON)} .rule-words li`, (items) => items.map((item) => item.textContent.replace(/\s/g, " "))), [
    sentence(en["main.teaching.event.double-click"]),
    sentence(fill(en["main.teaching.rule.weekdays"], { at: "9:30 AM" })),
  ]);
  await shoot("drafts", `${part} .drafts`);

  // ---- The hop discarded: not when the question is cancelled, then for good ----
  const hopFolder = join(app.data, "drafts", HOP.id);
  await page.click(`${draftAt(HOP)} button.discard`);
  const cancelled = await asks.answer("cancel");
  expect("the question", question(cancelled), [fill(en["main.teaching.draft.discardConfirm"], { summary: HOP.summary }), en["main.teaching.draft.discard"]]);
  if (commands.includes("discard_draft") || !existsSync(hopFolder)) fail("a cancelled discard reached the core");
  await page.click(`${draftAt(HOP)} button.discard`);
  await asks.answer("confirm");
  await waitFor(draftAt(HOP), "detached");
  await noticeSays(fill(en["main.teaching.draft.discarded"], { summary: HOP.summary }));
  if (existsSync(hopFolder)) fail("the discarded draft's folder is still there");

  // ---- The lesson accepted: the pet's layer has it ----
  await page.click(`${draftAt(LESSON)} button.accept`);
  await waitFor(draftAt(LESSON), "detached");
  await ready();
  await noticeSays(fill(en["main.teaching.draft.accepted"], { summary: LESSON.summary }));
  if (existsSync(join(app.data, "drafts", LESSON.id))) fail("the accepted draft's folder is still there");
  const accepted = layer();
  expect("the layer's actions", Object.keys(accepted.actions), ["wiggle"]);
  expect("the layer's rules", accepted.rules.map((rule) => rule.id), ["double-wiggle", "daily-wiggle"]);
  // ---- A livelier wiggle delivered through the inbox: a draft that would replace the Wiggle ----
  const inbox = join(app.data, "inbox");
  const staging = join(inbox, ".tmp-lively");
  mkdirSync(staging, { recursive: true });
  const manifest = { kind: "pet-teaching", schemaVersion: 1, petId: PET, summary: LIVELY.summary, actions: { wiggle: { ...LIVELIER, image: "wiggle.png" } } };
  writeFileSync(join(staging, "teaching.json"), JSON.stringify(manifest, null, 2));
  writeFileSync(join(staging, "wiggle.png"), stripPng(LIVELIER.durations.length));
  renameSync(staging, join(inbox, "lively"));
  LIVELY.id = await page
    .waitForFunction(
      ({ part, summary }) => [...document.querySelectorAll(`${part} li.draft`)].find((item) => item.querySelector(".draft-summary").textContent === summary)?.dataset.id,
      { part, summary: LIVELY.summary },
      { timeout: WAIT_MS },
    )
    .then((handle) => handle.jsonValue());
  await until("the inbox's receipt of the delivery", () => existsSync(join(inbox, ".done-lively.json")));
  await playing(`${draftAt(LIVELY)} li.taught[data-name="wiggle"] .preview`);
  expect("the livelier wiggle's actions", await taughtBy(LIVELY), [
    { name: "wiggle", label: LIVELIER.label, badge: fill(en["main.teaching.draft.replaces"], { label: WIGGLE.label }) },
  ]);

  // ---- A delivery the inbox refuses: the window says why ----
  const junk = join(inbox, ".tmp-junk");
  mkdirSync(junk, { recursive: true });
  writeFileSync(join(junk, "notes.txt"), "not a package");
  renameSync(junk, join(inbox, "junk"));
  await until("the inbox's refusal", () => existsSync(join(inbox, ".failed-junk", "error.txt")));
  const refused = fill(en["main.error"], { error: readFileSync(join(inbox, ".failed-junk", "error.txt"), "utf8") });
  await page.waitForFunction((text) => document.querySelector("#error")?.textContent === text, refused, { timeout: WAIT_MS });

  // ---- The learned actions: the Wiggle playing, with its plan ----
  expect("the learned title", await page.textContent(`${part} .learned > summary`), fill(en["main.teaching.learned.title"], { count: 1 }));
  await page.click(`${part} .learned > summary`);
  await waitFor(learnedAt("wiggle"));
  await playing(`${learnedAt("wiggle")} .preview`);
  const planShown = () =>
    page.$eval(learnedAt("wiggle"), (item) => ({
      double: item.querySelector(".plan-double input").checked,
      random: item.querySelector(".plan-randomOn input").checked,
      weight: item.querySelector("input.weight").disabled ? null : item.querySelector("input.weight").value,
      daily: item.querySelector(".plan-dailyOn input").checked,
      at: item.querySelector("input.at").value,
      weekdays: item.querySelector(".plan-weekdays input").checked,
    }));
  expect("the Wiggle's plan", await planShown(), { double: true, random: false, weight: null, daily: true, at: "09:30", weekdays: true });
  if (await page.$(`${part} .other-rules`)) fail("plan rules are listed as other rules");
  await page.click(`${part} .versions > summary`);
  await waitFor(`${part} .versions li.version[data-version="0"]`);
  await shoot("learned", `${part} .learned`);

  // ---- A plan the core refuses: the refusal shows under the Wiggle, nothing is saved ----
  if (!(await page.isDisabled(`${learnedAt("wiggle")} button.save-plan`))) fail("an unchanged plan can be saved");
  await page.click(`${learnedAt("wiggle")} .plan-randomOn input`);
  await page.fill(`${learnedAt("wiggle")} input.weight`, "500");
  await page.click(`${learnedAt("wiggle")} button.save-plan`);
  await ready();
  expect("the refusal", await page.textContent(`${learnedAt("wiggle")} .field-error`), en["host.planRandom"]);
  expect("the layer after a refused plan", layer(), accepted);

  // ---- The plan changed and saved: at random with a weight of 5, every day at 09:30 ----
  await page.fill(`${learnedAt("wiggle")} input.weight`, "5");
  await page.click(`${learnedAt("wiggle")} .plan-double input`);
  await page.click(`${learnedAt("wiggle")} .plan-weekdays input`);
  await page.click(`${learnedAt("wiggle")} button.save-plan`);
  await page.waitForFunction((selector) => document.querySelector(selector)?.disabled === true, `${learnedAt("wiggle")} button.save-plan`, { timeout: WAIT_MS });
  await ready();
  await noticeSays(fill(en["main.teaching.plan.saved"], { label: WIGGLE.label }));
  expect("the planned rules", layer().rules, [
    { id: "random-wiggle", label: WIGGLE.label, enabled: true, when: { type: "random", weight: 5.0 }, do: playWiggle },
    { id: "daily-wiggle", label: WIGGLE.label, enabled: true, when: { type: "clock", at: "09:30" }, do: playWiggle },
  ]);
  expect("the Wiggle's plan", await planShown(), { double: false, random: true, weight: "5", daily: true, at: "09:30", weekdays: false });

  // ---- The versions: the start, with what it held; going back to it ----
  const start = `${part} .versions li.version[data-version="0"]`;
  expect("the start's name", await page.textContent(`${start} .version-name`), en["main.teaching.versions.start"]);
  await page.waitForFunction((selector) => !document.querySelector(selector)?.textContent.includes("…"), `${start} .held`, { timeout: WAIT_MS });
  expect("what the start held", await page.textContent(`${start} .held`), fill(en["main.teaching.versions.holds"], { actions: 0, rules: 0 }));
  await page.click(`${start} button.revert`);
  const back = await asks.answer("confirm");
  await waitFor(`${part} .learned .empty`);
  await ready();
  expect("the question", question(back), [fill(en["main.teaching.versions.revertConfirm"], { name: en["main.teaching.versions.start"] }), en["main.teaching.versions.revert"]]);
  await noticeSays(fill(en["main.teaching.versions.reverted"], { name: en["main.teaching.versions.start"] }));
  expect("the layer gone back to", layer(), { actions: {}, rules: [] });

  // ---- The livelier wiggle accepted, then forgotten ----
  await page.click(`${draftAt(LIVELY)} button.accept`);
  await waitFor(`${part} .drafts`, "hidden");
  await waitFor(learnedAt("wiggle"));
  await ready();
  expect("the learned Wiggle", await page.textContent(`${learnedAt("wiggle")} .action-label`), LIVELIER.label);
  await page.click(`${learnedAt("wiggle")} button.forget`);
  const asked = await asks.answer("confirm");
  await waitFor(learnedAt("wiggle"), "detached");
  await ready();
  expect("the question", question(asked), [fill(en["main.teaching.forgetConfirm"], { label: LIVELIER.label }), en["main.teaching.forget"]]);
  await noticeSays(fill(en["main.teaching.forgotten"], { label: LIVELIER.label }));
  expect("the layer after forgetting", layer(), { actions: {}, rules: [] });

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
});
