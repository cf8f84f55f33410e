// End to end in a real browser: the chat panel's page of `quimbly --headless`, with the companion
// switched on and the stand-in brain as its brain (every line it gets recorded to a file):
//  1. a question asked in the panel streams its answer: the brain holds still until the test signals
//     it, streams a running step and "Hel", holds again, then answers "Hello" with a source; the ended
//     turn is read back from the history;
//  2. a picture pasted into the question box goes with the next question: the brain's call carries an
//     image, and the turn shows its thumbnail, which opens the full picture; the picture is a photo's
//     size, more than 1 MiB as Base64, as the page bridge must carry it;
//  3. topics: a new topic, then the first one reopened from the list (the core makes it the open topic
//     again), then deleted with the reminder made from it, and the other one deleted after a cancel;
//  4. the pet asks back during a turn: the answer typed in the panel goes to the brain, and the ended
//     turn is read back with the pet's question and the answer, as the history keeps them.
// With CHAT_SHOTS set to a folder, the test leaves screenshots of the panel there, light and dark.
//
// Usage: node chat_page.test.mjs <path to quimbly>
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { brainCalls, companionSwitchedOn, fail, withQuimbly } from "./harness.mjs";

const shots = process.env.CHAT_SHOTS ?? null;
const SCENARIO = {
  "chat#1": [
    { wait_signal: true },
    { notify: "chat.steps", params: { steps: [{ title: "Looking it up", status: "running" }] } },
    { notify: "chat.delta", params: { delta: "Hel" } },
    { wait_signal: true },
    { notify: "chat.delta", params: { delta: "lo" } },
    { result: { text: "Hello", steps: [{ title: "Looking it up", status: "done" }], sources: [{ title: "Tea, a short history", url: "https://example.com/tea" }] } },
  ],
  "chat#4": [{ ask: { id: "q1", question: "Which city?" } }, { result: { text: "Oslo it is.", steps: [], sources: [] } }],
};
const FIRST = "What shall I drink?";
const PICTURED = "What is in this picture?";
const SECOND = "A new thing entirely";
const ASKED = "Where shall we go?";

let record = "";
const options = {
  windows: ["chat"],
  env: { COMPANION_BRAIN_SCENARIO: JSON.stringify(SCENARIO) },
  prepare: (app) => {
    companionSwitchedOn(app);
    record = join(app.folder("record"), "brain.jsonl");
    app.env.COMPANION_BRAIN_RECORD = record;
  },
};

await withQuimbly(options, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 400, height: 800 });
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });
  const text = (selector) => page.$eval(selector, (node) => node.textContent);
  const texts = (selector) => page.$$eval(selector, (nodes) => nodes.map((node) => node.textContent));
  const invoke = (command, args = {}) => page.evaluate(async ([c, a]) => (await import("/assets/bridge.js")).invoke(c, a), [command, args]);
  const shoot = async (name) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.screenshot({ path: join(shots, `${name}-${scheme}.png`) });
    }
    await page.emulateMedia({ colorScheme: "light" });
  };
  const ask = async (question) => {
    await page.fill(".composer textarea", question);
    await page.keyboard.press("Enter");
    await app.until(`the question ${question}`, async () => (await texts(".message.user .text")).includes(question));
  };
  const answered = (question) => app.until(`the answer to ${question}`, async () =>
    !(await page.$(".message.live")) && (await texts(".message.user .text")).includes(question));

  const brain = await app.until("the brain", () => app.processes().find((each) => each.comm.startsWith("companion-brai")));
  await page.goto(app.bridge.windows.chat);
  await waitFor("html[data-ready=true]");
  await shoot("empty");

  // The translations view: its tab names it, once; the panel's heading stays the panel's.
  await page.click(".tab[data-view=translations]");
  await waitFor(".translations-view:not([hidden])");
  const naming = await page.$$eval("body *", (nodes) =>
    nodes.filter((node) => node.checkVisibility() && [...node.childNodes].some((child) => child.nodeType === 3 && child.textContent.trim() === "Translations")).length);
  if (naming !== 1) fail(`"Translations" shows ${naming} times on its view`);
  if ((await text(".bar h1")) !== "Chat") fail(`the heading on the translations view: ${await text(".bar h1")}`);
  await shoot("translations");
  await page.click(".tab[data-view=chat]");
  await waitFor(".chat-view:not([hidden])");

  // ---- 1: streamed ----
  await ask(FIRST);
  if ((await text(".message.live .text")) !== "Thinking…") fail(`before the first words: ${await text(".message.live .text")}`);
  if (!(await page.isVisible(".composer .stop")) || (await page.isVisible(".composer .send"))) fail("no Stop button while the turn runs");
  process.kill(brain.pid, "SIGUSR1");
  await app.until("the first words", async () => (await text(".message.live")).includes("Hel"));
  if ((await text(".message.live .text.streaming")) !== "Hel") fail(`streamed: ${await text(".message.live .text")}`);
  if ((await text(".message.live .steps li.running")) !== "Looking it up") fail("the running step is not shown");
  await shoot("streaming");
  process.kill(brain.pid, "SIGUSR1");
  await answered(FIRST);
  if ((await text(".message.pet .text")) !== "Hello") fail(`the answer: ${await text(".message.pet .text")}`);
  const links = await page.$$eval(".message.pet .sources a", (nodes) => nodes.map((node) => [node.textContent, node.getAttribute("href")]));
  if (JSON.stringify(links) !== JSON.stringify([["Tea, a short history", "https://example.com/tea"]])) fail(`the sources: ${JSON.stringify(links)}`);
  if (await page.isVisible(".composer .stop")) fail("the Stop button outlived the turn");

  // ---- 2: a pasted picture ----
  await page.focus(".composer textarea");
  await page.evaluate(async () => {
    // Noise does not compress: about 1.4 MB of PNG, 1.9 MB of Base64.
    const canvas = Object.assign(document.createElement("canvas"), { width: 800, height: 600 });
    const context = canvas.getContext("2d");
    const pixels = context.createImageData(800, 600);
    let seed = 2463534242;
    for (let at = 0; at < pixels.data.length; at += 4) {
      for (let channel = 0; channel < 3; channel += 1) {
        seed ^= seed << 13;
        seed ^= seed >>> 17;
        seed ^= seed << 5;
        pixels.data[at + channel] = seed & 255;
      }
      pixels.data[at + 3] = 255;
    }
    context.putImageData(pixels, 0, 0);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
    if (blob.size < 1100000) throw new Error(`the picture has only ${blob.size} bytes`);
    const data = new DataTransfer();
    data.items.add(new File([blob], "red.png", { type: "image/png" }));
    document.querySelector(".composer textarea").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await waitFor(".attachments .attached.picture img");
  await ask(PICTURED);
  await answered(PICTURED);
  const call = await app.until("the brain's call with the picture", () => brainCalls(record, "chat").find((each) => each.params?.text === PICTURED || JSON.stringify(each.params).includes(PICTURED)));
  const image = call.params.image;
  if (image?.type !== "image" || image?.mimeType !== "image/png" || !(image?.data?.length > (1 << 20))) fail(`the picture the brain got: ${JSON.stringify(image)?.slice(0, 200)}`);
  if (await page.$(".attachments .attached")) fail("the picture stayed in the box after it was sent");
  await waitFor(".message.user img.thumb");
  await shoot("answered");
  await page.click(".message.user img.thumb");
  const full = await app.until("the full picture", () =>
    page.$$eval(".overlay .full-picture img", (nodes) => nodes.filter((node) => node.complete && node.naturalWidth > 0).map((node) => [node.src.slice(0, 22), node.naturalWidth, node.naturalHeight])[0]));
  if (JSON.stringify(full) !== JSON.stringify(["data:image/png;base64,", 800, 600])) fail(`the full picture: ${full}`);
  await page.click(".overlay .full-picture");

  // ---- 3: topics reopened and deleted ----
  const first = (await invoke("current_chat_topic")).id;
  await page.click(".bar .icon.new");
  await app.until("a fresh conversation", async () => !(await page.$(".message.user")));
  await ask(SECOND);
  await answered(SECOND);
  const second = (await invoke("current_chat_topic")).id;
  if (second === first) fail("the new topic continued the old one");

  await page.click(".tab[data-view=topics]");
  const listed = () => page.$$eval(".topic", (nodes) => nodes.map((node) => Number(node.dataset.id)).join());
  await app.until("both topics, the newest first", async () => (await listed()) === `${second},${first}`);
  // Today's topics tell their time on the English clock (twelve hours, as the registry's "hour12" says).
  const metas = await texts(".topic .meta");
  if (!metas.every((meta) => /^(1[0-2]|[1-9]):[0-5]\d\s[AP]M · \d+ messages?$/.test(meta))) fail(`the topics' times: ${JSON.stringify(metas)}`);
  await shoot("topics");
  await page.click(`.topic[data-id="${first}"] .open`);
  await app.until("the reopened topic", async () => (await texts(".message.user .text")).join("|") === `${FIRST}|${PICTURED}`);
  if ((await invoke("current_chat_topic")).id !== first) fail("the reopened topic is not the open one");

  // A reminder made from the first topic, in the reminders database the core keeps beside the history.
  await invoke("linked_topic_tasks", { id: first });
  const reminders = execFileSync("find", [app.data, "-name", "reminders.sqlite3"], { encoding: "utf8" }).trim().split("\n")[0];
  if (!reminders) fail("no reminders database");
  const sql = (statement) => JSON.parse(execFileSync("sqlite3", ["-json", reminders, statement], { encoding: "utf8" }) || "[]");
  sql(`INSERT INTO reminders(id,pet,message,rule,paused,request_key) VALUES(41,'pimsy','Water the tea plant','{}',1,'e2e');
       INSERT INTO task_origins(reminder,topic) VALUES(41,${first});`);

  await page.click(".tab[data-view=topics]");
  await page.hover(`.topic[data-id="${first}"]`);
  await page.click(`.topic[data-id="${first}"] .delete`);
  await waitFor(".dialog .tasks li");
  if ((await texts(".dialog .tasks li")).join() !== "Water the tea plant") fail(`the linked reminders: ${await texts(".dialog .tasks li")}`);
  await shoot("delete");
  await page.click(".dialog button[data-choice=remove]");
  await app.until("the first topic gone", async () => (await listed()) === `${second}`);
  if (JSON.stringify(sql("SELECT id FROM reminders")) !== "[]") fail(`the reminder outlived its topic: ${JSON.stringify(sql("SELECT id FROM reminders"))}`);

  // Cancelled, the topic stays; confirmed, it goes.
  await page.hover(`.topic[data-id="${second}"]`);
  await page.click(`.topic[data-id="${second}"] .delete`);
  await page.click(".dialog button[data-choice=cancel]");
  const left = (await invoke("chat_topics", { query: "" })).map((topic) => topic.id);
  if (JSON.stringify(left) !== JSON.stringify([second])) fail(`after a cancelled delete: ${left}`);
  await page.hover(`.topic[data-id="${second}"]`);
  await page.click(`.topic[data-id="${second}"] .delete`);
  await page.click(".dialog button[data-choice=keep]");
  await waitFor(".topic-list .empty");
  if (JSON.stringify(await invoke("chat_topics", { query: "" })) !== "[]") fail("the second topic was not deleted");

  // ---- 4: the pet asks back ----
  await page.click(".tab[data-view=chat]");
  await ask(ASKED);
  const field = page.locator(".message.live .pet-question input");
  await field.waitFor();
  if ((await text(".message.live .pet-question .message")) !== "Which city?") fail(`the pet's question: ${await text(".message.live .pet-question")}`);
  const fits = await page.$eval(".message.live", (message) => {
    const box = message.getBoundingClientRect();
    const input = message.querySelector(".pet-question input").getBoundingClientRect();
    return input.left >= box.left && input.right <= box.right;
  });
  if (!fits) fail("the answer field stands out of its message");
  await shoot("question");
  await field.fill("Oslo");
  await field.press("Enter");
  const stored = `${ASKED}\nPimsy asked: Which city?\nMy answer: Oslo`;
  await app.until("the answered turn read back", async () => !(await page.$(".message.live")) && (await texts(".message.user .text")).includes(stored));
  if ((await texts(".message.pet .text")).join() !== "Oslo it is.") fail(`the answer: ${await texts(".message.pet .text")}`);
  const answer = brainCalls(record, "answer_question").at(-1)?.params;
  if (answer?.id !== "q1" || answer?.answer !== "Oslo") fail(`the brain got the answer ${JSON.stringify(answer)}`);

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
});
console.log("ok: the chat panel streamed an answer, sent a pasted picture, reopened a topic, deleted topics with their reminders and took an answer to the pet's question");
