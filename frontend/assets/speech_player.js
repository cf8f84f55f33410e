// The pet's speech, played as the brain streams it: the pet window hears "speech" {method, params} for
// each of the brain's "speech.*" notifications, and "speech.stop" when the user or the core stops it.
//
// "speech.audio" {audio, part, rate} carries one chunk: `audio` is Base64 of 16-bit little-endian mono
// samples, `part` its number (above 0), `rate` the samples per second (24000 when absent). Chunks play
// one after the other in the order they come, each starting where the one before ends. A stop silences
// everything at once and remembers the highest part heard so far: chunks of the stopped speech still on
// their way (parts at or below it) are skipped. Any other "speech." notification ends a speech, after
// which the next one counts its parts afresh.
//
// Web Audio does the playing; the context is made on the first chunk (`makeContext` lets a test hand in
// its own).

const DEFAULT_RATE = 24000;

export function createSpeechPlayer({ makeContext = () => new AudioContext() } = {}) {
  let context = null;
  let nextStart = 0; // on the context's clock
  const playing = new Set();
  let highest = 0; // the highest part heard of the speech under way
  let skipUpTo = 0; // parts at or below this belong to a stopped speech
  const played = []; // the parts scheduled, in order, for whoever wants to know

  function samples(base64) {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const view = new DataView(bytes.buffer);
    const out = new Float32Array(Math.floor(bytes.length / 2));
    for (let i = 0; i < out.length; i++) out[i] = view.getInt16(2 * i, true) / 32768;
    return out;
  }

  function chunk(params) {
    const part = Number(params?.part);
    if (!Number.isFinite(part) || part <= skipUpTo || typeof params.audio !== "string") return false;
    let floats;
    try {
      floats = samples(params.audio);
    } catch {
      return false; // not Base64
    }
    highest = Math.max(highest, part);
    if (floats.length === 0) return false;
    const rate = Number(params.rate) > 0 ? Number(params.rate) : DEFAULT_RATE;
    let source;
    try {
      context ??= makeContext();
      if (context.state === "suspended") context.resume().catch(() => {});
      const buffer = context.createBuffer(1, floats.length, rate);
      buffer.copyToChannel(floats, 0);
      source = context.createBufferSource();
      source.buffer = buffer;
      source.connect(context.destination);
      const at = Math.max(context.currentTime, nextStart);
      source.start(at);
      nextStart = at + buffer.duration;
    } catch {
      return false; // no audio output here, or a rate the output cannot take: the chunk is not heard
    }
    playing.add(source);
    source.onended = () => playing.delete(source);
    played.push(part);
    return true;
  }

  function stop() {
    skipUpTo = Math.max(skipUpTo, highest);
    for (const source of playing) {
      source.onended = null;
      try {
        source.stop();
      } catch {
        // already ended
      }
    }
    playing.clear();
    nextStart = 0;
  }

  return {
    /** Takes one "speech" event's payload. */
    take(message) {
      const method = message?.method;
      if (typeof method !== "string") return;
      if (method === "speech.audio") chunk(message.params);
      else if (method === "speech.stop") stop();
      else if (method.startsWith("speech.")) {
        // The speech ended: the next one numbers its parts from the start again.
        highest = 0;
        skipUpTo = 0;
      }
    },
    stop,
    /** Whether a chunk is playing or waiting to play. */
    speaking: () => playing.size > 0,
    /** The parts scheduled so far, in order. */
    played: () => [...played],
  };
}
