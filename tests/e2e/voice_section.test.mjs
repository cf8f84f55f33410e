// End to end in a real browser: the voice section of the Quimbly window, with `quimbly --headless`, its
// in-process keychain and the stand-in brain for the services' voices (a one-shot brain, so the
// companion may stay off).
//
//  - Every text the section shows, for every service, is a text of the locale table of the window's
//    language, English and Chinese: no Chinese in the English window. The fields a service does not
//    use are hidden; with no service only the choice of one shows.
//  - Switched on with no service, from the pet's menu or the section's own switch, the voice stays off
//    and the section says a service must be chosen first (the pet's menu opens it for that); with one
//    chosen but not saved, the choice stays and the section says to save it first.
//  - A message about one service goes when another is chosen.
//  - "Get voices" with no key says the key is missing, without asking the service.
//  - A refused address is shown in the core's words; a saved key shows only as saved; the voice list
//    comes from the service with the stored key, and picking one fills the voice.
//
// With VOICE_SHOTS set to a folder, the test leaves screenshots of the section there, light and dark.
//
// Usage: node voice_section.test.mjs <path to quimbly>
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { fail, withQuimbly } from "./harness.mjs";

const locales = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "apps", "shared", "locales");
const table = (id) => JSON.parse(readFileSync(join(locales, `${id}.json`), "utf8"));
const SERVICES = ["openai", "aliyun", "volcengine", "minimax", "elevenlabs"];
// The fields each service shows besides the common ones.
const EXTRA = { openai: [], aliyun: [], volcengine: ["resourceId", "appId"], minimax: [], elevenlabs: [] };
const shots = process.env.VOICE_SHOTS ?? null;

const same = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
};

await withQuimbly({ windows: ["quimbly", "pet"] }, async (app) => {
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

  // Every text of the section, shown or hidden, the options' among them.
  const sectionTexts = () => page.$eval("#voice-section", (section) => {
    const texts = [];
    const walker = document.createTreeWalker(section, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      // The voices' names are the service's own.
      if (node.parentElement.closest("#voice-list option:not([value=''])")) continue;
      if (node.textContent.trim()) texts.push(node.textContent.trim());
    }
    return texts;
  });
  const shownFields = () => page.$$eval("#voice-section [data-field]", (rows) => rows.filter((row) => row.offsetParent !== null && !row.closest("[hidden]")).map((row) => row.dataset.field));
  const isChinese = /[\u3400-\u9fff\uff00-\uffef]/;
  const textsFromTables = async (language) => {
    const texts = new Set(Object.values(table(language)));
    await page.selectOption("#voice-provider", "openai");
    await page.click(".voice-more summary");
    for (const service of ["", ...SERVICES]) {
      await page.selectOption("#voice-provider", service);
      for (const text of await sectionTexts()) {
        if (!texts.has(text)) fail(`${language}, ${service || "no service"}: "${text}" is not a text of the ${language} table`);
        if (language === "en" && isChinese.test(text)) fail(`the English window shows "${text}"`);
      }
      same(`${language}, ${service || "no service"}: the note`, await page.textContent("#voice-note"), table(language)[`main.voice.notes.${service}`] ?? "");
      const fields = service ? ["provider", ...Array(7).fill("service"), ...EXTRA[service], "service"] : ["provider"];
      same(`${language}, ${service || "no service"}: the fields shown`, await shownFields(), fields);
      if (shots && (service === "" || service === "volcengine")) {
        for (const scheme of ["light", "dark"]) {
          await page.emulateMedia({ colorScheme: scheme });
          await page.screenshot({ path: join(shots, `voice-${language}-${service || "none"}-${scheme}.png`) });
        }
        await page.emulateMedia({ colorScheme: "light" });
      }
    }
    same(`${language}: the services' names`, await page.$$eval("#voice-provider option", (nodes) => nodes.map((n) => n.textContent)),
      ["main.voice.none", ...SERVICES.map((id) => `main.voice.services.${id}`)].map((key) => table(language)[key]));
    await page.click(".voice-more summary");
  };
  await textsFromTables("en");

  // ---- No service chosen: switched on, the voice stays off and the section says why ----
  await page.selectOption("#voice-provider", "");
  await page.click("#voice-on");
  await page.waitForFunction((text) => document.querySelector("#error")?.textContent === text, table("en")["main.voice.chooseService"], { timeout: 20000 });
  same("the switch after", await page.$eval("#voice-on", (n) => n.checked), false);
  // From the pet's menu (which calls as the pet's page does): the window goes to the voice section and
  // says the same.
  await page.click('nav button[data-section="home"]');
  const petPage = await page.context().newPage();
  await petPage.goto(app.bridge.windows.pet.replace("/pet.html", "/plain.html"));
  await petPage.waitForSelector("body[data-connected=true]", { timeout: 20000 });
  const unmuted = await petPage.evaluate(async () => (await import("/assets/bridge.js")).invoke("set_voice_enabled", { on: true }));
  same("Unmute with no service", unmuted.enabled, false);
  await page.waitForSelector('#view[data-section="voice"]', { timeout: 20000 });
  await page.waitForFunction((text) => document.querySelector("#error")?.textContent === text, table("en")["main.voice.chooseService"], { timeout: 20000 });
  same("the service choice has the keyboard", await page.evaluate(() => document.activeElement?.id), "voice-provider");
  // A service chosen but not saved: Unmute from the pet's menu brings the section back with the choice
  // still there, and says to save it, at Save.
  await page.selectOption("#voice-provider", "openai");
  await page.fill("#voice-voice", "alloy");
  await page.click('nav button[data-section="home"]');
  same("Unmute with a service not saved", (await petPage.evaluate(async () => (await import("/assets/bridge.js")).invoke("set_voice_enabled", { on: true }))).enabled, false);
  await page.waitForSelector('#view[data-section="voice"]', { timeout: 20000 });
  const saveFirst = table("en")["main.voice.saveChosen"].replace("{service}", table("en")["main.voice.services.openai"]);
  await page.waitForFunction((text) => document.querySelector("#error")?.textContent === text, saveFirst, { timeout: 20000 });
  same("the choice kept", [await page.inputValue("#voice-provider"), await page.inputValue("#voice-voice")], ["openai", "alloy"]);
  same("Save has the keyboard", await page.evaluate(() => document.activeElement?.id), "voice-save");
  // The section's own switch says the same.
  await page.click("#voice-on");
  await page.waitForFunction((text) => document.querySelector("#error")?.textContent === text, saveFirst, { timeout: 20000 });
  same("the switch after", await page.$eval("#voice-on", (n) => n.checked), false);
  await petPage.close();
  same("still off", (await invoke("get_voice")).enabled, false);

  // ---- "Get voices" with no key: said, and the service is not asked ----
  await page.selectOption("#voice-provider", "openai");
  await page.click("#voice-get");
  await page.waitForFunction((text) => document.querySelector("#error")?.textContent === text, table("en")["main.voice.needKey"], { timeout: 20000 });
  same("the key field has the keyboard", await page.evaluate(() => document.activeElement?.id), "voice-key");

  // The catalogue's defaults show where nothing is typed; the missing key of the service before is no
  // longer said.
  await page.selectOption("#voice-provider", "minimax");
  same("the message about openai after choosing minimax", await text("#error"), "");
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
  same("page errors", errors, []);

  // ---- The same texts in Chinese ----
  await invoke("save_companion", { settings: { ...(await invoke("companion_settings")), language: "zh" } });
  await page.reload();
  await waitFor("body[data-ready=true]");
  await page.click('nav button[data-section="voice"]');
  await page.waitForSelector('#view[data-section="voice"] #voice-provider option[value="minimax"]', { state: "attached", timeout: 20000 });
  await textsFromTables("zh");
  same("page errors in Chinese", errors, []);
});
console.log("voice section: ok");
