// End to end in a real browser: the speech bubble's page of `quimbly --headless`.
//
// The question box comes the real way (`open_chat` makes the core send "bubble-open"); the payloads
// that other parts of the program will send, and the brain's streamed notifications, are handed to the
// page's event handlers as the core would send them. With the companion off, `send_chat` would be
// refused at once and `approve_tool` answers only questions the core itself asked: their calls are held
// and answered by the test, as are an answer to the pet's question once the program has refused the
// first, and the first undo of a remembered write (the core holds no receipt of a write the test made
// up, and refuses the second). The page's clock is Playwright's.
// With BUBBLE_SHOTS set to a folder, the test leaves screenshots of the modes there.
//
// Usage: node bubble_page.test.mjs <path to quimbly>
import { join } from "node:path";
import { fail, withQuimbly } from "./harness.mjs";

const NOW = 1767225600000; // 2026-01-01T00:00:00Z
const shots = process.env.BUBBLE_SHOTS ?? null;

await withQuimbly({ windows: ["bubble", "pet"] }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 380, height: 700 });
  // The clock runs from its install to the pause: it starts a minute early, so that a loaded machine
  // cannot carry it past the time it pauses at.
  await page.clock.install({ time: NOW - 59_000 });
  await page.clock.pauseAt(NOW + 1000);

  // Every command the page calls; send_chat and approve_tool are held for the test to answer, and
  // answer_question once `holdAnswers` says so.
  let holdAnswers = false;
  const { held, called, answer } = await app.holdCommands(
    page,
    (call) => call.command === "send_chat" || call.command === "approve_tool" || (holdAnswers && call.command === "answer_question"),
  );
  const deliver = (event, payload) =>
    page.evaluate(async ([event, payload]) => (await import("/assets/bubble.js")).events[event](payload), [event, payload]);
  const text = (selector) => page.$eval(selector, (node) => node.textContent);
  const mode = () => page.$eval("#bubble", (node) => node.dataset.mode ?? "");
  const shoot = async (name) => {
    if (shots) await page.locator("#bubble").screenshot({ path: join(shots, `${name}.png`) });
  };

  await page.goto(app.bridge.windows.bubble);
  await page.waitForSelector("html[data-ready=true]", { timeout: 20000 });
  // ---- The first start: with the companion off, the pet says hello in the bubble on its own ----
  await app.until("the hello tip", async () => (await mode()) === "tip");
  // Its text's lines are lines of their own: the greeting, then the points.
  const hello = await page.$$eval("#bubble .message .line", (nodes) => nodes.map((node) => node.textContent));
  if (hello[0] !== "Hi, I'm Pimsy! Glad to be on your desktop." || !hello[1]?.startsWith("• ") || !hello.slice(1).every((line) => line.startsWith("• "))) {
    fail(`the hello tip's lines: ${JSON.stringify(hello)}`);
  }
  await shoot("tip-hello");
  await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("hide_bubble"));

  // Emoji draw in colour, in the page's own font list (a black-and-white face of the desktop's first font
  // would otherwise win for some of them).
  const coloured = await page.evaluate(async () => {
    const font = `32px ${getComputedStyle(document.documentElement).fontFamily}`;
    await document.fonts.load(font, "😀🐱");
    const canvas = Object.assign(document.createElement("canvas"), { width: 96, height: 48 });
    const context = canvas.getContext("2d");
    Object.assign(context, { font, fillStyle: "#000", textBaseline: "top" });
    context.fillText("😀🐱", 4, 4);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 200 && Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]) > 80) count += 1;
    }
    return count;
  });
  if (coloured < 100) fail(`the emoji drew ${coloured} coloured pixels`);

  // ---- The question box, opened by a click on the pet ----
  const open = await page.evaluate(async () => {
    const { invoke } = await import("/assets/bridge.js");
    return invoke("open_chat", { fromPet: true });
  });
  if (open !== null) fail(`open_chat answered ${JSON.stringify(open)}`);
  await page.waitForSelector("#bubble[data-mode=input] textarea");
  if (!(await page.evaluate(() => document.activeElement?.tagName === "TEXTAREA"))) fail("the question box has no focus");
  if ((await page.getAttribute("textarea", "placeholder")) !== "Ask me anything…") fail("the question box's placeholder");
  await app.until("the anchor", () => page.$eval("#bubble", (node) => node.classList.contains("above") || node.classList.contains("below")));

  // The window is sized to the card: its width and height with the margins and the tail.
  await app.until("size_bubble", () => called("size_bubble").length);
  const card = await page.$eval("#bubble", (node) => node.getBoundingClientRect());
  const size = called("size_bubble").at(-1).args;
  if (size.width !== Math.round(card.width) + 20 || size.height !== Math.ceil(card.height) + 30) {
    fail(`size_bubble ${JSON.stringify(size)} for a card of ${card.width} × ${card.height}`);
  }

  // Shift+Enter breaks the line; Enter sends, with the page's clock as "at".
  await page.keyboard.type("Hello");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("there");
  if (called("send_chat").length) fail("Shift+Enter sent the question");
  if ((await page.inputValue("textarea")) !== "Hello\nthere") fail(`the question box holds ${JSON.stringify(await page.inputValue("textarea"))}`);
  await shoot("input");
  await page.keyboard.press("Enter");
  await app.until("send_chat", () => held.length);
  const sent = called("send_chat")[0].args;
  if (sent.text !== "Hello\nthere" || sent.at !== NOW + 1000 || typeof sent.token !== "string" || sent.image !== null) {
    fail(`unexpected send_chat: ${JSON.stringify(sent)}`);
  }
  await page.waitForSelector("#bubble[data-mode=answer] .quote");
  if ((await text(".quote")) !== "Hello\nthere") fail("the question is not shown above its answer");
  if ((await text(".answer")) !== "Thinking…") fail(`before the first words: ${await text(".answer")}`);

  // The brain's notifications for this token stream in; another token's are not this question's.
  const brain = (method, params) => deliver("brain-event", { method, params });
  await brain("chat.steps", { token: sent.token, steps: [{ title: "Searching the web", status: "running" }] });
  await brain("chat.delta", { token: sent.token, delta: "Hi! " });
  await brain("chat.delta", { token: "someone-else", delta: "NOT MINE" });
  await brain("chat.delta", { token: sent.token, delta: "See https://example.com." });
  if ((await text(".answer")) !== "Hi! See https://example.com.") fail(`streamed: ${await text(".answer")}`);
  if ((await text(".steps li.running")) !== "Searching the web") fail("the running step is not shown");
  await shoot("streaming");
  await brain("chat.rewind", { token: sent.token, text: "Hello to you." });
  await brain("chat.steps", { token: sent.token, steps: [{ title: "Searching the web", status: "done" }] });
  if ((await text(".answer")) !== "Hello to you.") fail(`after a rewind: ${await text(".answer")}`);

  // A long answer with the pet in the middle of the stand-in desktop (its work area 30 to 1080; its
  // pointer at (960, 540), where the pet's corner goes less the grab): 420 pixels above the pet and a
  // little more below. The page asks for a window as tall as the whole card, which fits on neither
  // side, so the bubble opens on the side with more room, below, cut to that room; the card stays
  // within it, its padding included, and its content scrolls. Moved up, the pet has the bubble follow
  // it, above.
  const drag = (grabY) =>
    page.evaluate(async (grabY) => (await import("/assets/bridge.js")).invoke("drag_pet", { grabX: 96, grabY, release: false }), grabY);
  const bubbleNow = () =>
    page.$eval("#bubble", (node) => {
      const content = node.querySelector(".content");
      return {
        side: node.classList.contains("below") ? "below" : "above",
        card: node.getBoundingClientRect().height,
        scrolls: content.scrollHeight > content.clientHeight + 100,
      };
    });
  const petSize = await page.evaluate(async () => (await (await import("/assets/bridge.js")).invoke("get_settings")).size);
  const roomBelow = 1080 - 450 - Math.round((petSize * 208) / 192);
  await brain("chat.rewind", { token: sent.token, text: "A long answer, line after line. ".repeat(60) });
  await drag(90);
  await app.until("the long answer below the pet", async () => {
    const now = await bubbleNow();
    const asked = called("size_bubble").at(-1).args.height;
    return now.side === "below" && now.card + 30 <= roomBelow && now.card + 30 > roomBelow - 2 && now.scrolls && asked > roomBelow;
  });
  await drag(-260);
  await app.until("the bubble above the moved pet", async () => (await bubbleNow()).side === "above");
  await brain("chat.rewind", { token: sent.token, text: "Hello to you." });

  // A tool approval in the middle of the answer: the buttons answer approve_tool, then the answer is back.
  const request = { token: sent.token, id: "a1", service: "files", tool: "read", args: { path: "notes.txt" } };
  await deliver("bubble-open", { at: NOW, mode: "authorization", request });
  await page.waitForSelector("#bubble[data-mode=authorization]");
  if ((await text(".title")) !== "files wants to use “read”") fail(`approval title: ${await text(".title")}`);
  const buttons = await page.$$eval(".actions button", (nodes) => nodes.map((node) => node.textContent));
  if (JSON.stringify(buttons) !== JSON.stringify(["Deny", "Allow once"])) fail(`approval buttons: ${buttons}`);
  await shoot("approval");
  await page.click("text=Allow once");
  const approved = await answer("approve_tool", { ok: null });
  if (JSON.stringify(approved.args) !== JSON.stringify({ id: "a1", choice: "once" })) fail(`approve_tool ${JSON.stringify(approved.args)}`);
  await page.waitForSelector("#bubble[data-mode=answer]");
  // The web reader may be allowed for good; an approval that ends elsewhere closes.
  await deliver("bubble-open", { at: NOW, mode: "authorization", request: { ...request, id: "a2", service: "网页读取" } });
  await page.click("text=Always allow");
  const always = await answer("approve_tool", { ok: null });
  if (always.args.choice !== "always") fail(`approve_tool ${JSON.stringify(always.args)}`);
  await page.waitForSelector("#bubble[data-mode=answer]");
  await deliver("bubble-open", { at: NOW, mode: "authorization", request: { ...request, id: "a3" } });
  await page.click("text=Deny");
  const failed = await answer("approve_tool", { error: "请求已结束" });
  if (failed.args.choice !== "deny") fail(`approve_tool ${JSON.stringify(failed.args)}`);
  await page.waitForSelector('#bubble[data-mode=authorization] p[role=alert]:has-text("请求已结束")');
  await brain("approval.closed", { token: sent.token, id: "a3" });
  await page.waitForSelector("#bubble[data-mode=answer]");

  // The pet asks back without options: a field and its button. The program refuses the first answer
  // (its companion is off) and the refusal shows under the field, which keeps the answer; the second is
  // taken. Another question's ask is not this one's.
  await brain("chat.question", { token: "someone-else", id: "x1", question: "NOT MINE" });
  await brain("chat.question", { token: sent.token, id: "q1", question: "Which city?" });
  await brain("chat.question", { token: sent.token, id: "q2", question: "Left unanswered?" });
  const asked = await page.$$eval(".pet-question .message", (nodes) => nodes.map((node) => node.textContent));
  if (JSON.stringify(asked) !== JSON.stringify(["Which city?", "Left unanswered?"])) fail(`the pet's questions: ${asked}`);
  const city = page.locator(".pet-question", { hasText: "Which city?" });
  if ((await city.locator("input").getAttribute("placeholder")) !== "Type your answer…") fail("the answer field's placeholder");
  if (!(await city.locator("button").isDisabled())) fail("an empty answer can be sent");
  await city.locator("input").fill("Oslo");
  await city.locator("input").press("Enter");
  await city.locator("p[role=alert]").waitFor();
  const refused = await city.locator("p[role=alert]").textContent();
  if (refused !== "The companion is switched off. Turn it on in the companion settings to chat.") fail(`the refused answer: ${refused}`);
  if ((await city.locator("input").inputValue()) !== "Oslo") fail("the refused answer was not kept");
  holdAnswers = true;
  await city.locator("button").click();
  const answered = await answer("answer_question", { ok: { accepted: true } });
  if (JSON.stringify(answered.args) !== JSON.stringify({ token: sent.token, id: "q1", answer: "Oslo" })) fail(`answer_question ${JSON.stringify(answered.args)}`);
  await city.locator(".answered").waitFor();
  if ((await city.textContent()) !== "A question for youWhich city?You answered: Oslo") fail(`the answered question: ${await city.textContent()}`);

  // Stop cancels the turn by its token; the program's refusal shows beside the button, which works again.
  await page.click(".controls button.stop");
  await page.waitForSelector(".controls p[role=alert]");
  if (JSON.stringify(called("cancel_chat").at(-1).args) !== JSON.stringify({ token: sent.token })) fail(`cancel_chat ${JSON.stringify(called("cancel_chat").at(-1).args)}`);
  if ((await text(".controls button.stop")) !== "Stop" || (await page.isDisabled(".controls button.stop"))) fail("the Stop button after a refused stop");
  await shoot("question-asked");

  // The answer ends: its final text, its steps (a failed one with its reason), its sources (links where
  // they have an address), the answered question without a box, the unanswered one gone, and a box for
  // the next question.
  const steps = [{ title: "Searching the web", status: "done" }, { title: "Reading a page", status: "failed", reason: "It timed out" }, { title: "Left over", status: "running" }];
  const sources = ["https://example.com/s", { title: "Notes", url: "https://example.com/notes" }, "A book on shelves", { url: "ftp://example.com/x" }, { title: null }];
  await answer("send_chat", { ok: { text: "Hello to you, with a link: https://example.com/a", steps, sources, turnId: 1, topicId: 1 } });
  await page.waitForSelector("#bubble[data-mode=answer] .follow textarea");
  if ((await text(".answer")) !== "Hello to you, with a link: https://example.com/a") fail(`final: ${await text(".answer")}`);
  if ((await page.getAttribute(".answer a", "href")) !== "https://example.com/a") fail("the address is not a link");
  const drawnSteps = await page.$$eval(".steps li", (nodes) => nodes.map((node) => `${node.className}:${node.textContent}`));
  if (JSON.stringify(drawnSteps) !== JSON.stringify([":Searching the web", "failed:Reading a pageIt timed out", "ended:Left over"])) fail(`the ended steps: ${drawnSteps}`);
  const drawnSources = await page.$$eval(".sources li", (nodes) => nodes.map((node) => [node.textContent, node.querySelector("a")?.getAttribute("href") ?? null]));
  const wantSources = [
    ["https://example.com/s", "https://example.com/s"],
    ["Notes", "https://example.com/notes"],
    ["A book on shelves", null],
    ["ftp://example.com/x", null],
  ];
  if (JSON.stringify(drawnSources) !== JSON.stringify(wantSources)) fail(`the sources: ${JSON.stringify(drawnSources)}`);
  const left = await page.$$eval(".pet-question", (nodes) => nodes.map((node) => node.textContent));
  if (JSON.stringify(left) !== JSON.stringify(["A question for youWhich city?You answered: Oslo"])) fail(`the pet's questions after the turn: ${left}`);
  if (await page.$(".controls")) fail("the Stop button outlived the turn");
  // The tip the end of a turn brings comes under the answer, which stays.
  await deliver("bubble-tip", "panel");
  if ((await mode()) !== "answer") fail(`a tip replaced the answer: ${await mode()}`);
  const tipUnder = await page.$eval(".answer ~ .tip", (node) => node.textContent).catch(() => null);
  if (!tipUnder?.includes("side panel")) fail(`the tip under the answer: ${tipUnder}`);
  await shoot("answer");

  // What the brain remembered during the answer shows under it with its undo while the receipt lives.
  // The undo names the receipt; the core refuses one it does not hold, and the refusal shows there.
  const { petId } = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("memory_view"));
  const receipt = (id, expiresInMs) => ({
    id,
    petId,
    expiresInMs,
    entries: [{ book: "user", added: "likes green tea" }, { book: "notes", removed: "asked about coffee" }],
  });
  const notice = () => page.$eval("#bubble .memory", (node) => (node.hidden ? null : node.innerText));
  await brain("chat.remembered", { token: "someone-else", receipt: receipt(7, 5000) });
  if ((await notice()) !== null) fail(`another question's memory shows: ${await notice()}`);
  await brain("chat.remembered", { token: sent.token, receipt: receipt(8, 5000) });
  await page.waitForSelector("#bubble .memory button.undo");
  const lines = await page.$$eval("#bubble .memory li", (nodes) => nodes.map((node) => `${node.className} ${node.textContent}`));
  if (JSON.stringify(lines) !== JSON.stringify(["added + likes green tea", "removed − asked about coffee"])) fail(`the remembered changes: ${lines}`);
  if ((await text("#bubble .memory button.undo")) !== "Undo this memory") fail("the undo button's text");
  await shoot("remembered");
  await page.route("**/ipc/invoke", async (route) => {
    const call = JSON.parse(route.request().postData());
    if (call.command === "memory_edit" && call.args.undoId === 8) held.push({ call, route });
    else await route.fallback();
  });
  await page.click("#bubble .memory button.undo");
  const undone = await answer("memory_edit", { ok: { profile: {}, user: {}, notes: {} } });
  if (JSON.stringify(undone.args) !== JSON.stringify({ petId, undoId: 8 })) fail(`the undo sent ${JSON.stringify(undone.args)}`);
  await page.waitForSelector("#bubble .memory:has-text('Undone')");
  await brain("chat.remembered", { token: sent.token, receipt: receipt(9, 5000) });
  await page.click("#bubble .memory button.undo");
  await page.waitForSelector("#bubble .memory p[role=alert]");
  const refusal = await text("#bubble .memory p[role=alert]");
  if (refusal !== "This memory has changed, or it's too late to undo") fail(`the core's refusal: ${refusal}`);
  // The receipt's time: the notice stays to its last millisecond, then goes.
  await brain("chat.remembered", { token: sent.token, receipt: receipt(10, 5000) });
  await page.clock.runFor(4999);
  if ((await notice()) === null) fail("the notice went before its receipt ended");
  await page.clock.runFor(1);
  await app.until("the notice gone", async () => (await notice()) === null);

  // A question the core refuses shows its error; with the companion off, the way to its settings.
  await page.fill(".follow textarea", "Again?");
  await page.keyboard.press("Enter");
  await answer("send_chat", { error: "disabled" });
  await page.waitForSelector("text=The companion is switched off. Turn it on in the companion settings to chat.");
  await page.waitForSelector("text=Open companion settings");
  await shoot("disabled");

  // Esc closes the bubble: the core forgets what it showed.
  await page.keyboard.press("Escape");
  await app.until("hide_bubble", () => called("hide_bubble").length);
  const intent = await page.evaluate(async () => (await import("/assets/bridge.js")).invoke("bubble_intent"));
  if (intent !== null) fail(`bubble_intent after hiding: ${JSON.stringify(intent)}`);

  // ---- Every other mode, drawn from its payload ----
  const QR = '<svg xmlns="http://www.w3.org/2000/svg" width="50" height="50" viewBox="0 0 50 50"><path fill="currentColor" d="M0 0h10v10h-10z"/></svg>';
  const modes = [
    [{ mode: "greeting", text: "Good morning!" }, "Good morning!"],
    [{ mode: "error", reason: "crash" }, "Something went wrong in my head. I'm starting again — please ask once more."],
    [{ mode: "error", reason: "permissionOff" }, "Reading the selection is switched off in the settings.Open Quimbly's permissions"],
    [{ mode: "error", reason: "The snip failed" }, "The snip failed"],
    // The panel's shortcut with the companion off: what is needed, and the way there.
    [{ mode: "error", reason: "disabled" }, "The companion is switched off. Turn it on in the companion settings to chat.Open companion settings"],
    // The to-dos are read from the core once the card shows (there are none here).
    [{ mode: "todo", todo: "pick" }, "Which to-do shall we focus on?"],
    // Nothing to list: one sentence, not a lead and its denial.
    [{ mode: "todo", todo: "today" }, "Nothing on for today."],
    [{ mode: "todo", todo: "due" }, "Nothing is due any more."],
    // The reminders due are read when the mode opens; with the companion off there are none.
    [{ mode: "reminder" }, "No reminders are due."],
    [{ mode: "focus", focus: "done" }, "Focus round done. Nice work!"],
    [{ mode: "focus", focus: "auto-break" }, "Time for a short break."],
    [
      { mode: "phone", phone: { running: true, firstTime: true, url: "http://192.168.1.5:53318/t/0123456789abcdef01234567/", qr: QR } },
      "The phone link is on. Open the link on your phone to connect.http://192.168.1.5:53318/t/0123456789abcdef01234567/Copy linkNew linkStop",
    ],
    [{ mode: "phone", phone: { running: true, noNetwork: true } }, "The phone link is on.This computer isn't on a local network. Connect it to Wi-Fi or Ethernet.Stop"],
    [{ mode: "phone", phone: { running: false, permissionOff: true } }, "Local network access is switched off in the settings."],
    [{ mode: "phone-offer", offer: { id: "o1", device: "Pixel", files: [{ name: "a.jpg" }], text: null } }, "Pixel wants to send you:a.jpgDeclineAlways acceptAccept"],
    [{ mode: "phone-arrived", name: "a.jpg", path: "/home/u/Downloads/Quimbly/a.jpg" }, "“a.jpg” arrived from your phone.Show in folder"],
    // Two files of one offer: each by its whole name, not only the last.
    [
      { mode: "phone-arrived", name: "notes.md", names: ["holiday-photos-from-the-beach-in-august.jpg", "notes.md"], path: "/home/u/Downloads/Quimbly/notes.md" },
      "2 files arrived from your phone:holiday-photos-from-the-beach-in-august.jpgnotes.mdShow in folder",
    ],
    [{ mode: "phone-text", text: "see https://example.org", link: "https://example.org" }, "From your phone:see https://example.orgCopyOpen link"],
    [{ mode: "phone-text", text: "call me back" }, "From your phone:call me backCopy"],
    [{ mode: "selecting", generation: 3 }, "Reading the selected text…"],
    // With the companion off the brain is not asked: the card says so.
    [{ mode: "translate", source: "Bonjour", generation: 4, target: 42 }, "BonjourThe companion is switched off. Turn it on in the companion settings to chat."],
    [{ mode: "translate-input" }, "Paste from clipboardTranslate"],
    [{ mode: "empty-selection" }, "No text is selected."],
    // A tip names the user's own keys: the settings' ones, the copy keys.
    [{ mode: "tip", tip: "snip" }, "Press Control+Shift+4 to snip any part of the screen and ask me about it."],
    [{ mode: "tip", tip: "copy-translate" }, "Next time, select the text and press Ctrl+C twice. I'll translate it right away."],
  ];
  for (const [payload, shown] of modes) {
    await deliver("bubble-open", { at: NOW, ...payload });
    await page.waitForSelector(`#bubble[data-mode="${payload.mode}"]`);
    const drawing = () =>
      page.$eval("#bubble .content", (node) =>
        [...node.querySelectorAll("p:not(.hint), li, button:not(.close):not(.send):not(.thumb button)")].map((each) => each.textContent).join(""),
      );
    let drawn = await drawing();
    // What a mode reads from the core comes a moment later.
    if (drawn !== shown) await app.until(`${JSON.stringify(payload)} drawn`, async () => (drawn = await drawing()) === shown).catch(() => {});
    if (drawn !== shown) fail(`${JSON.stringify(payload)} drew ${JSON.stringify(drawn)}`);
    await shoot(`mode-${payload.mode}${payload.reason ?? payload.todo ?? payload.focus ?? payload.tip ?? ""}`);
  }

  // "Show in folder" that fails says why with the path whole: its lines break between folders (or after
  // a name's hyphen), never inside a word.
  const longPath = "/home/someone-with-a-long-name/Downloads/Quimbly/holiday-photos-from-the-beach-in-august.jpg";
  await page.route("**/ipc/invoke", async (route) => {
    if (JSON.parse(route.request().postData()).command !== "reveal_file") return route.fallback();
    await route.fulfill({ contentType: "application/json", body: JSON.stringify({ error: `Couldn't open ${longPath}` }) });
  });
  await deliver("bubble-open", { at: NOW, mode: "phone-arrived", name: "holiday-photos-from-the-beach-in-august.jpg", path: longPath });
  await page.click("#bubble .actions button.primary");
  await page.waitForSelector("#bubble .message.error");
  // The message's text, and where each of its lines after the first begins in it.
  const wrapped = await page.$eval("#bubble .message.error", (node) => {
    let full = "";
    let top = null;
    const breaks = [];
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let each = walker.nextNode(); each; each = walker.nextNode()) {
      for (let i = 0; i < each.data.length; i++, full += each.data[i - 1]) {
        const range = document.createRange();
        range.setStart(each, i);
        range.setEnd(each, i + 1);
        const box = range.getClientRects()[0];
        if (!box || box.width === 0) continue;
        if (top !== null && box.top > top + 2) breaks.push(full.length);
        top = box.top;
      }
    }
    return { full, breaks };
  });
  if (wrapped.full !== `Couldn't open ${longPath}` || wrapped.breaks.length === 0) fail(`the error: ${JSON.stringify(wrapped)}`);
  const inside = wrapped.breaks.filter((at) => !["/", " ", "-"].includes(wrapped.full[at - 1]) && wrapped.full[at] !== " ");
  if (inside.length > 0) fail(`the path breaks inside a name: ${JSON.stringify(inside.map((at) => wrapped.full.slice(at - 8, at + 8)))}`);
  await shoot("phone-arrived-reveal-failed");

  // A question about a snip card: a turn that takes the card of its generation into the chosen topic;
  // once answered, the card's page hears which topic that was.
  const emitted = [];
  await page.route("**/ipc/emit", async (route) => {
    emitted.push(JSON.parse(route.request().postData()));
    await route.continue();
  });
  await deliver("bubble-open", { at: NOW, mode: "snip-ask", topic: 9, generation: 5, question: "What is this?" });
  await page.waitForSelector("#bubble[data-mode=answer] .quote");
  if ((await text(".quote")) !== "What is this?" || (await text(".answer")) !== "Thinking…") fail("the snip question is not shown as asked");
  await app.until("the snip question's send_chat", () => held.some((h) => h.call.command === "send_chat"));
  const snipAsked = called("send_chat").at(-1).args;
  if (snipAsked.text !== "What is this?" || snipAsked.screenshot !== 5 || snipAsked.screenshotTopic !== 9 || snipAsked.image !== null) {
    fail(`unexpected send_chat for a snip: ${JSON.stringify(snipAsked)}`);
  }
  await answer("send_chat", { ok: { text: "A cat on a mat.", steps: [], sources: [], turnId: 4, topicId: 9 } });
  await app.until("the answer about the snip", async () => (await text(".answer")) === "A cat on a mat.");
  await app.until("snip-topic sent", () => emitted.some((each) => each.event === "snip-topic"));
  const topicSent = emitted.find((each) => each.event === "snip-topic").payload;
  if (topicSent.generation !== 5 || topicSent.topic !== 9) fail(`snip-topic: ${JSON.stringify(topicSent)}`);
  await shoot("mode-snip-ask");
  // The phone link's QR code is drawn from the core's picture, and the card follows the link's changes
  // while it shows it: a new link, then the link stopped.
  await deliver("bubble-open", { at: NOW, mode: "phone", phone: { running: true, firstTime: true, url: "http://192.168.1.5:53318/t/a/", qr: QR } });
  await page.waitForSelector("#bubble[data-mode=phone] .qr svg path");
  await shoot("mode-phone-link");
  await deliver("phone-changed", { running: true, url: "http://192.168.1.5:53318/t/b/", qr: QR });
  await app.until("the new link", async () => (await text("#bubble .link")) === "http://192.168.1.5:53318/t/b/");
  await deliver("phone-changed", { running: false });
  await app.until("the stopped link", async () => (await text("#bubble .content p.message")) === "The phone link is off.");

  // The companion switched off: the way to its settings has the keyboard, and takes the user there.
  await deliver("bubble-open", { at: NOW, mode: "error", reason: "disabled" });
  await page.waitForSelector("#bubble[data-mode=error] button.primary");
  const focusedButton = await page.evaluate(() => document.activeElement?.textContent ?? null);
  if (focusedButton !== "Open companion settings") fail(`the switched-off card's focus: ${focusedButton}`);
  const hidesBeforeSettings = called("hide_bubble").length;
  await page.keyboard.press("Enter");
  await app.until("open_companion_page", () => called("open_companion_page").length);
  if (JSON.stringify(called("open_companion_page")[0].args) !== JSON.stringify({ history: false })) fail(`open_companion_page ${JSON.stringify(called("open_companion_page")[0].args)}`);
  // The settings open: the card is put away.
  await app.until("the card put away for the settings", () => called("hide_bubble").length > hidesBeforeSettings);

  // A click on the pet: an empty question box closes; the question box comes back over a notice.
  await deliver("bubble-open", { at: NOW, mode: "reminder" });
  await deliver("bubble-pet-click", null);
  await page.waitForSelector("#bubble[data-mode=input]");
  const hides = called("hide_bubble").length;
  await deliver("bubble-pet-click", null);
  await app.until("the empty question box closed", () => called("hide_bubble").length > hides);

  // Dark appearance: the card follows the desktop.
  await page.emulateMedia({ colorScheme: "dark" });
  await deliver("bubble-open", { at: NOW, mode: "greeting", text: "Good evening!" });
  const background = await page.$eval("#bubble", (node) => getComputedStyle(node).backgroundColor);
  if (background !== "rgb(42, 43, 48)") fail(`the dark card is ${background}`);
  await shoot("greeting-dark");

  if (errors.length) fail(`script errors: ${errors.join("; ")}`);
});
console.log("ok: the bubble page drew every mode, sent and streamed a question, answered approvals and followed the dark appearance");
