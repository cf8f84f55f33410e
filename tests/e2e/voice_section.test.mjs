// End to end in a real browser: the voice section of the Quimbly window, with `quimbly --headless`, its
// in-process keychain and the stand-in brain for the services' voices (a one-shot brain, so the
// companion may stay off). A refused address is shown in the core's words; a saved key shows only as
// saved; the voice list comes from the service with the stored key, and picking one fills the voice.
//
// Usage: node voice_section.test.mjs <path to quimbly>
import { fail, withQuimbly } from "./harness.mjs";

const same = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
};

await withQuimbly({ windows: ["quimbly"] }, async (app) => {
  const { page, errors } = await app.openEnglishPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const waitFor = (selector) => page.waitForSelector(selector, { timeout: 20000 });
  const invoke = (command, args = {}) =>
    page.evaluate(async ([command, args]) => (await import("/assets/bridge.js")).invoke(command, args), [command, args]);
  const text = (selector) => page.$eval(selector, (node) => node.textContent);

  await page.goto(app.bridge.windows.quimbly);
  await waitFor("body[data-ready=true]");
  await page.click('nav button[data-section="voice"]');
  await page.waitForSelector('#view[data-section="voice"] #voice-provider option[value="minimax"]', { state: "attached", timeout: 20000 });
  same("the services", await page.$$eval("#voice-provider option", (nodes) => nodes.map((n) => n.value)),
    ["", "openai", "aliyun", "volcengine", "minimax", "elevenlabs"]);

  // The catalogue's defaults show where nothing is typed.
  await page.selectOption("#voice-provider", "minimax");
  same("the default address", await page.$eval("#voice-baseUrl", (n) => n.placeholder), "wss://api.minimaxi.com/ws/v1/t2a_v2_bidi");
  same("no key yet", await text("#voice-key-state"), "No key saved for this service yet.");

  // A plain address to another computer is refused.
  await page.click(".voice-more summary");
  await page.fill("#voice-baseUrl", "ws://speech.example.com/tts");
  await page.click("#voice-save");
  await page.waitForFunction(() => document.body.textContent.includes("The service address must start with https:// or wss://"), null, { timeout: 20000 });
  same("nothing saved", (await invoke("get_voice")).provider, "");

  // Saved with a key: the key is never shown back.
  await page.fill("#voice-baseUrl", "");
  await page.fill("#voice-voice", "v1");
  await page.fill("#voice-key", "mm-secret-key");
  await page.click("#voice-save");
  await page.waitForFunction(() => document.body.textContent.includes("Voice settings saved"), null, { timeout: 20000 });
  same("the key field", await page.$eval("#voice-key", (n) => n.value), "");
  same("the key's state", await text("#voice-key-state"), "A key is saved. Type a new one to replace it.");
  const saved = await invoke("get_voice");
  same("the view", [saved.provider, saved.voice, saved.hasKey, saved.ready], ["minimax", "v1", true, true]);
  if (JSON.stringify(saved).includes("mm-secret-key")) fail("the view holds the key");

  // The voices, with the stored key; picking one fills the voice.
  await page.click("#voice-get");
  await page.waitForSelector('#voice-list option[value="calm"]', { state: "attached", timeout: 20000 });
  await page.selectOption("#voice-list", "calm");
  same("the voice", await page.$eval("#voice-voice", (n) => n.value), "calm");
  await page.click("#voice-save");
  await app.until("the voice saved", async () => (await invoke("get_voice")).voiceLabel === "Calm");

  // The switch.
  await page.check("#voice-on");
  await app.until("the voice on", async () => (await invoke("get_voice")).enabled === true);
  // Muted elsewhere (the pet's menu): the switch follows, what is being typed stays.
  await page.fill("#voice-instructions", "Slowly, please");
  await invoke("set_voice_enabled", { on: false });
  await app.until("the switch off", () => page.$eval("#voice-on", (n) => !n.checked));
  same("the typed style", await page.$eval("#voice-instructions", (n) => n.value), "Slowly, please");
  await page.screenshot({ path: process.env.VOICE_SHOT ?? "/dev/null" }).catch(() => {});
  same("page errors", errors, []);
});
console.log("voice section: ok");
