// End to end in a real browser: the pet's speech (assets/speech_player.js) played with Web Audio on
// Chromium's fake audio output, in the pet window's page of `quimbly --headless`. The chunks are a
// tone as the brain streams it; the test reads which parts were scheduled, in which order, and whether
// anything still plays. Then the pet page itself: a "speech" event makes it speak, and a click on the
// speaking pet stops it and calls `stop_speech` instead of opening the question box.
//
// Usage: node speech_playback.test.mjs <path to quimbly>
import { fail, withQuimbly } from "./harness.mjs";

const same = (what, got, want) => {
  if (JSON.stringify(got) !== JSON.stringify(want)) fail(`${what}: ${JSON.stringify(got)}, not ${JSON.stringify(want)}`);
};

// Chromium plays into a fake output device and needs no gesture before it does.
const AUDIO = ["--disable-audio-output", "--autoplay-policy=no-user-gesture-required"];

await withQuimbly({}, async (app) => {
  const { page, errors } = await app.openEnglishPage({ args: AUDIO });
  const { called } = await app.holdCommands(page, () => false);
  await page.goto(app.bridge.windows.pet);
  await app.until("the pet page", () => page.evaluate(() => document.documentElement.dataset.ready === "true"));

  // ---- The player: order, a stop, the skip rule ----
  const heard = await page.evaluate(async () => {
    const { createSpeechPlayer } = await import("/assets/speech_player.js");
    // 0.05 s of a 440 Hz tone at `rate`, as Base64 of 16-bit little-endian samples.
    const tone = (rate) => {
      const n = Math.round(rate / 20);
      const bytes = new Uint8Array(2 * n);
      const view = new DataView(bytes.buffer);
      for (let i = 0; i < n; i++) view.setInt16(2 * i, Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), true);
      return btoa(String.fromCharCode(...bytes));
    };
    const contexts = [];
    const player = createSpeechPlayer({
      makeContext: () => {
        const context = new AudioContext();
        contexts.push(context);
        return context;
      },
    });
    const audio = (part, rate) => player.take({ method: "speech.audio", params: { audio: tone(rate ?? 24000), part, ...(rate ? { rate } : {}) } });
    const seen = {};
    audio(1);
    audio(2, 16000);
    audio(3);
    seen.beforeStop = { played: player.played(), speaking: player.speaking() };
    // The three chunks follow one another on the context's clock.
    seen.running = contexts.length === 1 && contexts[0].state;
    player.take({ method: "speech.stop", params: {} });
    seen.afterStop = player.speaking();
    // The stopped speech's last chunks still on their way are skipped; a later part plays.
    audio(2);
    audio(3);
    seen.skipped = player.played();
    audio(4);
    seen.later = player.played();
    player.stop();
    // The end of that speech: the next one counts from 1 again.
    player.take({ method: "speech.end", params: { stopped: true } });
    audio(1);
    seen.fresh = player.played();
    seen.freshSpeaking = player.speaking();
    // Chunks that cannot be played are left out.
    player.take({ method: "speech.audio", params: { audio: "%%%", part: 9 } });
    player.take({ method: "speech.audio", params: { part: 10 } });
    player.take({ method: "speech.audio", params: { audio: tone(24000), part: "x" } });
    player.take(null);
    seen.bad = player.played();
    // Playing ends by itself once the queue has run out.
    await new Promise((resolve) => {
      const check = () => (player.speaking() ? setTimeout(check, 10) : resolve());
      check();
    });
    seen.ended = player.speaking();
    return seen;
  });
  same("the order of the parts", heard.beforeStop, { played: [1, 2, 3], speaking: true });
  same("the context", heard.running, "running");
  same("stopped", heard.afterStop, false);
  same("the stopped speech's late parts", heard.skipped, [1, 2, 3]);
  same("a later part", heard.later, [1, 2, 3, 4]);
  same("the next speech", heard.fresh, [1, 2, 3, 4, 1]);
  same("the next speech plays", heard.freshSpeaking, true);
  same("chunks that cannot play", heard.bad, [1, 2, 3, 4, 1]);
  same("the end of the queue", heard.ended, false);

  // ---- The pet page: speaking, then a click stops it ----
  await page.evaluate(async () => {
    const { events } = await import("/assets/pet.js");
    const samples = new Uint8Array(2 * 24000); // a second of silence
    events.speech({ method: "speech.audio", params: { audio: btoa(String.fromCharCode(...samples.subarray(0, 48000))), part: 1 } });
  });
  await page.mouse.click(96, 104);
  await app.until("stop_speech", () => called("stop_speech").length === 1);
  // The click stopped the speech and nothing else: no question box.
  same("open_chat calls", called("open_chat").length, 0);
  // Not speaking any more, a click talks to the pet again.
  await page.mouse.click(96, 104);
  await app.until("open_chat", () => called("open_chat").length === 1);
  same("stop_speech calls", called("stop_speech").length, 1);
  same("page errors", errors, []);
});
console.log("speech playback: ok");
