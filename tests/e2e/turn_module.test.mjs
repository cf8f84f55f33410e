// End to end in a real browser: the conversation module that the speech bubble and the chat panel share
// (assets/turn.js), loaded into the chat panel's page of `quimbly --headless` with the companion off.
// Turns are made in the page and handed the brain's notifications as the pages hand them on; the
// program answers the calls the module makes: with the companion off it refuses an answer to the pet's
// question and a stop, and it refuses a link that is no web address. The calls the test must pace are
// held and answered by the test: `send_chat`, a web link that would start a browser, and an answer or a
// stop once the test says so.
//
// Usage: node turn_module.test.mjs <path to quimbly>
import { fail, withQuimbly } from "./harness.mjs";

const SWITCHED_OFF = "The companion is switched off. Turn it on in the companion settings to chat.";
const same = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
};

await withQuimbly({ windows: ["chat"] }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  const hold = new Set(["send_chat"]);
  const { called, answer } = await app.holdCommands(page, (call) => hold.has(call.command));
  // Runs `script` (arg) in the page, where `window.m` is the module and `window.turns` keeps the test's
  // turns from one step to the next.
  const run = (script, arg = null) => page.evaluate(script, arg);

  await page.goto(app.bridge.windows.chat);
  await run(async () => {
    window.m = await import("/assets/turn.js");
    await (await import("/assets/i18n.js")).loadTexts();
    window.turns = {};
    document.body.append(Object.assign(document.createElement("div"), { id: "module" }));
  });

  // ---- The brain's notifications: only the running turn's token counts; what changed is said ----
  const applied = await run((notifications) => {
    const { m } = window;
    const turn = m.newTurn("test", "What now?");
    const other = m.newTurn("test", "What now?");
    if (!turn.token.startsWith("test-") || turn.token === other.token) return `tokens ${turn.token} ${other.token}`;
    const seen = notifications.map(([method, params]) => {
      const change = m.apply(turn, { method, params: { token: turn.token, ...params } });
      return [change, turn.text, JSON.stringify(turn.steps)];
    });
    m.end(turn, { result: null });
    seen.push([m.apply(turn, { method: "chat.delta", params: { token: turn.token, delta: "late" } }), turn.text, turn.done]);
    seen.push([m.apply(null, { method: "chat.delta", params: { delta: "none" } })]);
    return seen;
  }, [
    ["chat.delta", { delta: "Hel" }],
    ["chat.delta", { token: "someone-else", delta: "NOT MINE" }],
    ["chat.delta", { token: null, delta: "NO TOKEN" }],
    ["chat.delta", { delta: 42 }],
    ["chat.delta", { delta: "lo" }],
    ["chat.steps", { steps: [{ title: "Searching", status: "running" }] }],
    ["chat.rewind", { text: "Hello again" }],
    ["chat.remembered", { receipt: {} }],
    ["chat.rewind", {}],
    ["chat.delta", { delta: "Hi" }],
    ["chat.steps", { steps: "not a list" }],
  ]);
  const searching = JSON.stringify([{ title: "Searching", status: "running" }]);
  same("the notifications applied", applied, [
    ["text", "Hel", "[]"],
    [null, "Hel", "[]"],
    [null, "Hel", "[]"],
    [null, "Hel", "[]"],
    ["text", "Hello", "[]"],
    ["steps", "Hello", searching],
    ["text", "Hello again", searching],
    [null, "Hello again", searching],
    ["text", "", searching],
    ["text", "Hi", searching],
    ["steps", "Hi", "[]"],
    [null, "Hi", true],
    [null],
  ]);

  // ---- The end of a turn: the answer's own text, steps and sources where it has them, or the error; the
  // pet's question that got no answer goes with every end, the answered one stays ----
  const streamed = { text: "streamed", steps: [{ title: "Searching", status: "running" }], sources: [] };
  const ends = [
    [{ result: { text: "Final", steps: [{ title: "Searching", status: "done" }], sources: ["https://example.com/a"] } },
      { text: "Final", steps: [{ title: "Searching", status: "done" }], sources: ["https://example.com/a"], error: null }],
    [{ result: { text: 7, steps: "no", sources: null } }, { ...streamed, error: null }],
    [{ result: null }, { ...streamed, error: null }],
    [{ error: "stopped" }, { ...streamed, error: "stopped" }],
    [{ error: 503 }, { ...streamed, error: "503" }],
  ];
  for (const [outcome, want] of ends) {
    const ended = await run((outcome) => {
      const { m } = window;
      const turn = m.newTurn("test", "Q");
      const notify = (method, params) => m.apply(turn, { method, params: { token: turn.token, ...params } });
      notify("chat.delta", { delta: "streamed" });
      notify("chat.steps", { steps: [{ title: "Searching", status: "running" }] });
      notify("chat.question", { id: "q1", question: "Tea or coffee?", options: ["tea", "coffee"] });
      notify("chat.question", { id: "q2", question: "Left unanswered?" });
      turn.questions[0].answer = "tea";
      m.end(turn, outcome);
      return { text: turn.text, steps: turn.steps, sources: turn.sources, error: turn.error, done: turn.done, questions: turn.questions.map((q) => q.id) };
    }, outcome);
    same(`the end of ${JSON.stringify(outcome)}`, ended, { ...want, done: true, questions: ["q1"] });
  }

  // ---- The pet's questions: choices as buttons, else a field; the program's refusal shows under the
  // question and keeps what was typed; an answer taken shows in place of the box; none is sent once the
  // turn ended ----
  const asked = await run(() => {
    const { m, turns } = window;
    const turn = (turns.asking = m.newTurn("test", "Where to?"));
    turn.replies = 0;
    const ask = (params) => m.apply(turn, { method: "chat.question", params: { token: turn.token, ...params } }, { replied: () => (turn.replies += 1) });
    const changes = [
      ask({ question: "No id" }),
      ask({ id: "q1", question: "Tea or coffee?", options: ["tea", "", "coffee"] }),
      ask({ id: "q1", question: "Again?" }),
      ask({ id: "q2", question: "Which city?" }),
    ];
    document.getElementById("module").replaceChildren(...turn.questions.map((q) => q.node));
    return [changes, turn.token];
  });
  same("the questions asked", asked[0], [null, "question", null, "question"]);
  const token = asked[1];
  const tea = page.locator("#module .pet-question", { hasText: "Tea or coffee?" });
  const city = page.locator("#module .pet-question", { hasText: "Which city?" });
  same("the choices", await tea.locator(".choices button").allTextContents(), ["tea", "coffee"]);
  same("the question's lines", await tea.locator("p").allTextContents(), ["A question for you", "Tea or coffee?"]);
  if ((await city.locator("input").getAttribute("placeholder")) !== "Type your answer…") fail("the answer field's placeholder");
  if (!(await city.locator("button").isDisabled())) fail("an empty answer can be sent");
  await city.locator("input").fill("Oslo");
  if (await city.locator("button").isDisabled()) fail("a typed answer cannot be sent");
  await city.locator("input").press("Enter");
  await city.locator("p[role=alert]").waitFor();
  same("the refused answer", [await city.locator("p[role=alert]").textContent(), await city.locator("input").inputValue()], [SWITCHED_OFF, "Oslo"]);
  same("the refused answer's call", called("answer_question").at(-1).args, { token, id: "q2", answer: "Oslo" });
  hold.add("answer_question");
  await tea.locator("button", { hasText: "coffee" }).click();
  await app.until("the choices waiting", async () => (await tea.locator(".choices button:disabled").count()) === 2);
  same("the answer's call", (await answer("answer_question", { ok: { accepted: true } })).args, { token, id: "q1", answer: "coffee" });
  await tea.locator(".answered").waitFor();
  same("the answered question", await tea.textContent(), "A question for youTea or coffee?You answered: coffee");
  same("the replies told", await run(() => window.turns.asking.replies), 2);
  const answers = called("answer_question").length;
  same("the questions after the end", await run(() => {
    const { m, turns } = window;
    m.end(turns.asking, { result: { text: "Done" } });
    return turns.asking.questions.map((q) => q.id);
  }), ["q1"]);
  await city.locator("button").click();
  await city.locator("input").press("Enter");
  if (called("answer_question").length !== answers) fail("an answer went after the turn ended");
  hold.delete("answer_question");

  // ---- Stop: refused by the program, the turn runs on with the refusal; taken, the turn waits stopping
  // for its end; a second stop while stopping, or one after the end, asks nothing ----
  const refused = await run(async () => {
    const { m } = window;
    const turn = m.newTurn("test", "Q");
    const seen = [];
    await m.stop(turn, () => seen.push([turn.stopping, turn.stopError]));
    return seen;
  });
  const [starting, refusal] = refused;
  if (refused.length !== 2 || JSON.stringify(starting) !== "[true,null]" || refusal[0] !== false || typeof refusal[1] !== "string" || refusal[1] === "") {
    fail(`the refused stop: ${JSON.stringify(refused)}`);
  }
  hold.add("cancel_chat");
  const stopping = await run(() => {
    const { m, turns } = window;
    const turn = (turns.stopping = m.newTurn("test", "Q"));
    turn.changes = 0;
    turn.stopped = m.stop(turn, () => (turn.changes += 1));
    m.stop(turn, () => (turn.changes += 100));
    return turn.token;
  });
  same("the stop's call", (await answer("cancel_chat", { ok: null })).args, { token: stopping });
  same("the taken stop", await run(async () => {
    const { m, turns } = window;
    const turn = turns.stopping;
    await turn.stopped;
    const seen = [turn.stopping, turn.stopError, turn.changes];
    m.end(turn, { error: "stopped" });
    await m.stop(turn, () => (turn.changes += 1000));
    return [...seen, turn.changes, m.errorText(turn.error)];
  }), [true, null, 1, 1, "Stopped."]);
  same("the stops asked", called("cancel_chat").length, 2);
  hold.delete("cancel_chat");

  // ---- send: the question with the turn's token and the page's own arguments; the answer or the error
  // ends the turn ----
  const sending = await run(() => {
    const { m, turns } = window;
    turns.sent = m.newTurn("test", "How far is the moon?");
    turns.sending = m.send(turns.sent, { image: null, files: null });
    return turns.sent.token;
  });
  const sent = await answer("send_chat", { ok: { text: "Far.", steps: [], sources: ["https://example.com/moon"], turnId: 4, topicId: 3 } });
  same("send_chat's keys", Object.keys(sent.args), ["token", "text", "at", "image", "files"]);
  if (sent.args.token !== sending || sent.args.text !== "How far is the moon?" || !Number.isInteger(sent.args.at)) fail(`send_chat ${JSON.stringify(sent.args)}`);
  same("the answered turn", await run(async () => {
    const { turns } = window;
    const result = await turns.sending;
    return [result.topicId, turns.sent.done, turns.sent.text, turns.sent.sources];
  }), [3, true, "Far.", ["https://example.com/moon"]]);
  await run(() => {
    const { m, turns } = window;
    turns.sent = m.newTurn("test", "And now?");
    turns.sending = m.send(turns.sent, {});
  });
  await answer("send_chat", { error: "disabled" });
  same("the refused turn", await run(async () => {
    const { m, turns } = window;
    return [await turns.sending, turns.sent.done, turns.sent.error, m.errorText(turns.sent.error)];
  }), [null, true, "disabled", SWITCHED_OFF]);

  // ---- The steps drawn: their states while the turn runs and once it ended, failed ones with a reason ----
  const steps = [
    "A plain step",
    { label: "Labelled", status: "running" },
    { name: "Named", status: "failed", reason: "It timed out" },
    { tool: "web_read", status: "failed", reason: "" },
    { title: "Titled", label: "not this", status: "done" },
    null,
  ];
  const drawSteps = (steps, done) => run(([steps, done]) =>
    window.m.stepItems(steps, done).map((li) => [li.className, li.querySelector(".name").textContent, li.querySelector(".reason")?.textContent ?? null]), [steps, done]);
  same("the running turn's steps", await drawSteps(steps, false), [
    ["", "A plain step", null],
    ["running", "Labelled", null],
    ["failed", "Named", "It timed out"],
    ["failed", "web_read", null],
    ["", "Titled", null],
    ["", "", null],
  ]);
  same("the ended turn's running step", (await drawSteps(steps, true))[1], ["ended", "Labelled", null]);
  same("no steps", await drawSteps("none", false), []);

  // ---- The sources drawn: links where they have a web address, the name alone otherwise; nothing
  // without a named source ----
  const drawSources = (sources) => run((sources) => {
    window.opened = [];
    const nodes = window.m.sourceNodes(sources, "Sources", (url) => window.opened.push(url));
    document.getElementById("module").replaceChildren(...nodes);
    return nodes.map((node) => (node.tagName === "P" ? node.textContent
      : [...node.children].map((li) => [li.className, li.textContent, li.querySelector("a")?.getAttribute("href") ?? null])));
  }, sources);
  same("no sources", [await drawSources([]), await drawSources([{ title: null }, " ", { url: "" }]), await drawSources(null)], [[], [], []]);
  const sources = ["https://example.com/s", { title: "Notes", url: " https://example.com/notes " }, "A book on shelves", { url: "ftp://example.com/x" }, { title: "Spaced", url: "https://example.com/a b" }, { title: null }];
  same("the sources", await drawSources(sources), [
    "Sources",
    [
      ["", "https://example.com/s", "https://example.com/s"],
      ["", "Notes", "https://example.com/notes"],
      ["plain", "A book on shelves", null],
      ["plain", "ftp://example.com/x", null],
      ["plain", "Spaced", null],
    ],
  ]);
  const address = page.url();
  await page.click("#module a >> text=Notes");
  same("the source opened", [await run(() => window.opened), page.url()], [["https://example.com/notes"], address]);

  // ---- Web addresses in text as links, without the punctuation that ends the sentence around them ----
  const links = [
    ["See https://example.com.", ["See ", { a: "https://example.com" }, "."]],
    ["(https://example.org/a?b=1), then", ["(", { a: "https://example.org/a?b=1" }, "), then"]],
    ["看https://example.cn/x。好", ["看", { a: "https://example.cn/x" }, "。好"]],
    ["https://a.example https://b.example", [{ a: "https://a.example" }, " ", { a: "https://b.example" }]],
    ["no address, ftp://example.com", ["no address, ftp://example.com"]],
    ["", []],
  ];
  for (const [text, want] of links) {
    const got = await run((text) => window.m.linked(text, () => {}).map((node) => (typeof node === "string" ? node : { a: node.getAttribute("href") })), text);
    same(`the links of ${JSON.stringify(text)}`, got, want);
  }
  await run(() => {
    window.opened = [];
    document.getElementById("module").replaceChildren(...window.m.linked("Go to https://example.com/go.", (url) => window.opened.push(url)));
  });
  await page.click("#module a");
  same("the link opened", [await run(() => window.opened), page.url()], [["https://example.com/go"], address]);

  // ---- openLink: a web address goes to the browser through the program, anything else it refuses ----
  same("a link that is no web address", await run(() => window.m.openLink("mailto:someone@example.org").then(() => "opened", (error) => error)), "Only web links can be opened");
  hold.add("open_bubble_link");
  await run(() => void (window.turns.opening = window.m.openLink("https://example.com/tea")));
  same("open_bubble_link", (await answer("open_bubble_link", { ok: null })).args, { url: "https://example.com/tea" });

  // ---- The words of a turn's errors ----
  same("the errors' words", await run((reasons) => reasons.map(window.m.errorText), ["crash", "disabled", "stopped", "timeout", "permissionOff", "The model is out of breath", null]), [
    "Something went wrong in my head. I'm starting again — please ask once more.",
    SWITCHED_OFF,
    "Stopped.",
    "That took too long. Please try again.",
    "permissionOff",
    "The model is out of breath",
    "",
  ]);

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
});
console.log("ok: the conversation module applied a turn's notifications, ended turns, took and refused answers to the pet's questions, stopped, sent, and drew steps, sources and links");
