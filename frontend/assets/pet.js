// The pet window's page: the active pet drawn from its sprite sheet and animated as the packed atlas
// contract (sprite-atlas.json) describes it.
//
// The sheet is a grid of 192 × 208 cells, one row per animation; the contract gives each animation's row
// and the duration of each of its frames. The pet idles (row 0, its durations stretched by
// "idleDurationMultiplier"), now and then plays an action chosen by the behaviour's weights after a
// pause of "minSeconds" to "maxSeconds", plays what the core asks for ("play-action", and the companion's
// "companion-motion"), turns to the pointer on version 2 sheets (the 16 gaze cells of rows 9 and 10),
// plays the hover action while the pointer is over it, moves its window when dragged ("drag_pet"),
// follows the pointer beyond its window too ("pet-cursor", see "The pointer anywhere" below),
// shows the files held beside it (held_files.js),
// opens the question box of the speech bubble when clicked ("open_chat") and the Quimbly window when
// double-clicked ("open_quimbly_from_pet": on the model set-up while the companion has no model). It
// plays the companion's speech ("speech", speech_player.js); a click while it speaks stops it
// ("stop_speech") and does nothing else.
//
// The sheet is the page file "pet-sheet" (the active pet's sheet in the outfit it wears), loaded by an
// image as it is. Its first idle cell comes as a page file of its own ("pet-first-frame", a picture of
// that one cell), drawn as soon as it is decoded, before the whole sheet is; the visible part of the pet
// (what the pointer hovers over) is measured only when the pointer first comes. Once the whole sheet is
// there, the page tells the core the pet's opaque shape ("lab_pet_shape"), once per sheet and side.
//
// A desktop pet is on all day, so the page draws only when the picture changes: one timeout per frame,
// set to that frame's duration; nothing runs between frames and nothing runs while the pet is hidden.
// A pet paused in the settings ("paused") holds the picture it shows, its first idle frame when it shows
// none yet: no timer runs, and neither actions nor the pointer draw anything until it is resumed.
// Time is read only through setTimeout, Date.now and Math.random (the rules' through pet_rules.js's
// `clock`), which a test can replace with its own clock.
//
// What the pet learned (the snapshot's "custom"[pet id].layer) plays beside its rows: a learned action
// is a strip of its own (one row of cells, read with "read_action_image" when first played) and takes
// the place of a row of the same name; "sleep" plays the pet's sleep strip ("read_sprite"). A strip with
// loop frames plays its entry, repeats its loop until the pet is clicked, then plays its exit. The rules
// that say when (pet_rules.js) hear the interactions the page sees; their random rules join the
// behaviour's pool of actions.
import { connected, fileUrl, invoke, listen } from "./bridge.js";
import { startHeldFiles } from "./held_files.js";
import { createRules, focusEvents } from "./pet_rules.js";
import { createSpeechPlayer } from "./speech_player.js";

const CELL_WIDTH = 192;
const CELL_HEIGHT = 208;
const GAZE_ROW = 9; // rows 9 and 10: gaze directions 0-7 and 8-15
const GAZE_DIRECTIONS = 16;
// Where the pet's eyes are, as fractions of the cell, when its description does not say.
const DEFAULT_GAZE_ANCHOR = { x: 0.5, y: 0.5 };
// The pet's sleep strip: 16 cells, its loop the 5th to the 12th.
const SLEEP_DURATIONS = [160, 220, 300, 180, 175, 175, 175, 175, 175, 175, 175, 175, 140, 320, 290, 220];
const SLEEP_LOOP = [5, 12];
// How long a click waits for a second one.
const DOUBLE_CLICK_MS = 350;
// How long a release the core saw waits for the page's own: the page's events may still be on their way.
const CORE_RELEASE_MS = 500;
// The pointer beyond the window: the pet looks at it within LOOK_REACH_PX of its visible part, and the
// core reports it finely within NEAR_PX (CSS pixels).
const LOOK_REACH_PX = 480;
const NEAR_PX = 160;
// The pet's shape is sampled every SHAPE_STEP pixels of its first idle cell.
const SHAPE_STEP = 4;

// What each kind of "companion-motion" plays when the motion names no action of its own: a looping
// animation holds until the next motion, a one-shot plays "actionRepetitions" times and the pet idles.
const MOTIONS = {
  thinking: { name: "running", loop: true }, // focused work while the companion answers
  authorization: { name: "waiting", loop: true }, // waits for the user to allow a tool
  error: { name: "failed", loop: false },
  reminder: { name: "jumping", loop: false },
  idle: null,
};

const report = (error) => console.error("pet page:", error);

// Asked for at once, beside the state.
const contractLoad = fetch(new URL("./sprite-atlas.json", import.meta.url)).then((response) => response.json());
let contract = null;
let canvas = null;
let context = null;

// The pet as drawn now.
const pet = {
  id: null,
  key: "", // which sheet is loaded: changes with the pet, its revision or the outfit worn
  sheet: null,
  gaze: false, // a version 2 sheet whose behaviour allows gaze
  anchor: DEFAULT_GAZE_ANCHOR,
  flipped: false,
  behavior: null,
  paused: false,
  // The visible part of the first idle cell, in cell pixels ({left, top, right, bottom}; null when it
  // has none); undefined until the pointer first needs it.
  bounds: undefined,
  actions: {}, // the learned actions of its layer, by name
  sleepStrip: false, // whether it has a sleep strip of its own
  outfit: null,
};
// The strips read so far, by what they show: a promise of the image.
const strips = new Map();
const rules = createRules({ play: playUntilEnd, sleep: () => play("sleep", { loop: true }) });
let loads = 0; // a newer snapshot makes an older load's answer stale

// The animation that plays: {name, row, durations, repeats, resting}, where a resting loop (idle, hover)
// gives way to the pointer and a played action does not; null while the pet gazes or nothing shows.
let playing = null;
let frame = 0;
let pass = 0;
let frameTimer = null;
let behaviorTimer = null;
let drawn = ""; // what the canvas shows, to skip drawing the same picture again

// The pointer as the page sees it: over this window, in CSS pixels; null when it is elsewhere.
let pointer = null;
let hovering = false;

// Starts the page (when the module loads): the canvas, the contract, the active pet and the events.
async function start() {
  canvas = document.createElement("canvas");
  canvas.id = "pet";
  canvas.width = CELL_WIDTH;
  canvas.height = CELL_HEIGHT;
  canvas.setAttribute("role", "img");
  context = canvas.getContext("2d");
  document.body.replaceChildren(canvas);
  watchPointer();
  startHeldFiles().catch(report);

  // Listen before reading the state, so that no change falls between the two.
  listen("library-changed", ({ payload }) => show(payload).catch(report));
  for (const [name, handle] of Object.entries(events)) listen(name, ({ payload }) => handle(payload));
  await connected();
  try {
    const state = await invoke("get_state");
    if (loads === 0) await show(state); // else a "library-changed" came meanwhile and is newer
  } finally {
    tellDrawn();
  }
  document.documentElement.dataset.ready = "true";
}

// The core goes on with the rest of its start once the pet's first frame is on the screen: the page's
// first contentful paint is the pet's canvas. With nothing to draw (no pet to show, a sheet that
// failed), or no paint timing in this engine, the page says so at once. Once either way; no frame
// callback or timer is asked for.
function tellDrawn() {
  const tell = () => invoke("pet_drawn").catch(report);
  if (canvas.hidden || !PerformanceObserver.supportedEntryTypes?.includes("paint")) return tell();
  const observer = new PerformanceObserver((entries) => {
    if (!entries.getEntriesByName("first-contentful-paint").length) return;
    observer.disconnect();
    tell();
  });
  observer.observe({ type: "paint", buffered: true });
}

const speech = createSpeechPlayer();

/** What the page does with each event the core sends it (payloads as the core sends them). */
export const events = {
  speech: (message) => speech.take(message),
  // The first of the timer's events that a rule of the pet takes plays; one rule at a time.
  "focus-changed": (change) => focusEvents(change).some((name) => rules.event(name)),
  "play-action": (name) => {
    if (typeof name === "string") play(name);
  },
  // Something is coming from the phone, and something came.
  "phone-incoming": () => play("waving"),
  "phone-arrived": () => play("jumping"),
  "pet-cursor": (at) => cursorAt(at),
  // A release the core saw ends a press the page still holds when its own release does not follow soon:
  // the page's own moves and release may still be on their way, and they say where a drag ends.
  "lab-pointer": (change) => {
    if (change?.left !== false || !press.active) return;
    const id = press.id;
    clearTimeout(coreRelease);
    coreRelease = setTimeout(() => pointerUp({ pointerId: id }), CORE_RELEASE_MS);
  },
  "companion-motion": (motion) => {
    if (!motion || typeof motion !== "object") return;
    if (typeof motion.action === "string" && play(motion.action)) return;
    if (motion.sleep === true && play("sleep", { loop: true })) return;
    const chosen = MOTIONS[motion.kind];
    if (chosen === null) rest();
    else if (chosen) play(chosen.name, { loop: chosen.loop });
  },
};

// ---------------------------------------------------------------------------------------------------
// The library snapshot: which pet, which sheet, flipped or not.

async function show(snapshot) {
  const ticket = ++loads;
  contract ??= await contractLoad;
  const settings = snapshot?.settings ?? {};
  const id = settings.activeId ?? null;
  const found = (snapshot?.pets ?? []).find((candidate) => candidate.id === id);
  if (!found || !settings.visible) return hide();

  const preferred = settings.petWardrobePreferences?.[id]?.outfit;
  const outfit = preferred && (found.wardrobe?.outfits ?? []).some((o) => o.id === preferred) ? preferred : null;
  const key = JSON.stringify([id, found.revision, found.fingerprint, found.spritesheetPath, outfit]);
  const flipped = settings.petHorizontalFlip?.[id] === true;
  const behavior = { ...contract.defaultBehavior, ...(isObject(found.behavior) ? found.behavior : {}) };

  const sheetChanged = key !== pet.key;
  if (sheetChanged) {
    const version = digest(key);
    const whole = picture(fileUrl("pet-sheet", { version }));
    whole.catch(() => {}); // its failure is met below
    // The first idle cell alone is small: it is drawn at once while the whole sheet is on its way.
    const cell = await picture(fileUrl("pet-first-frame", { version })).catch(() => null);
    if (ticket !== loads) return;
    if (cell) showFirstFrame(cell, key, flipped);
    let sheet;
    try {
      sheet = await whole;
    } catch (error) {
      // No picture of the pet as it is now: show none rather than the one before.
      if (ticket === loads) hide();
      throw error;
    }
    if (ticket !== loads) return;
    pet.sheet = sheet;
    pet.key = key;
    pet.bounds = undefined;
    supplyAvatar(sheet);
  }
  const appeared = pet.id !== id || canvas.hidden;
  pet.id = id;
  pet.outfit = outfit;
  pet.actions = isObject(snapshot?.custom?.[id]?.layer?.actions) ? snapshot.custom[id].layer.actions : {};
  pet.sleepStrip = typeof found.sleepStrip === "string";
  canvas.dataset.pet = id;
  canvas.setAttribute("aria-label", found.displayName ?? id);
  canvas.hidden = false;
  pet.gaze = found.spriteVersionNumber === 2 && behavior.gaze !== false && pet.sheet.naturalHeight >= (GAZE_ROW + 2) * CELL_HEIGHT;
  pet.anchor = isObject(found.gazeAnchor) ? found.gazeAnchor : DEFAULT_GAZE_ANCHOR;
  const behaviorChanged = JSON.stringify(behavior) !== JSON.stringify(pet.behavior);
  pet.behavior = behavior;
  const pausedChanged = (settings.paused === true) !== pet.paused;
  pet.paused = settings.paused === true;
  // A paused pet's rules wait too: their timers start anew when it is resumed.
  rules.load(pet.paused ? null : snapshot?.custom?.[id]?.layer, key);
  if (flipped !== pet.flipped) {
    pet.flipped = flipped;
    drawn = "";
  }
  if (sheetChanged || behaviorChanged || pausedChanged) {
    rest();
  } else if (pet.paused) {
    hold();
  } else {
    redraw();
  }
  if (appeared) rules.event("appear");
  reportShape();
  tellNear(pointer !== null && pointerDistance() <= NEAR_PX);
}

// The phone's page shows the pet's picture ("phone_avatar"): its first idle cell, fitted in a square of
// AVATAR_SIZE on a transparent ground, handed over once per sheet.
const AVATAR_SIZE = 192;
async function supplyAvatar(sheet) {
  try {
    const square = document.createElement("canvas");
    square.width = square.height = AVATAR_SIZE;
    const scale = Math.min(AVATAR_SIZE / CELL_WIDTH, AVATAR_SIZE / CELL_HEIGHT);
    const [width, height] = [CELL_WIDTH * scale, CELL_HEIGHT * scale];
    square.getContext("2d").drawImage(sheet, 0, 0, CELL_WIDTH, CELL_HEIGHT, (AVATAR_SIZE - width) / 2, (AVATAR_SIZE - height) / 2, width, height);
    const png = await new Promise((resolve) => square.toBlob(resolve, "image/png"));
    if (!png) return;
    await invoke("phone_avatar", { png: Array.from(new Uint8Array(await png.arrayBuffer())) });
  } catch (error) {
    report(error);
  }
}

function hide() {
  stop();
  rules.clear();
  settle(playing);
  playing = null;
  pet.id = null;
  pet.key = "";
  pet.sheet = null;
  pet.bounds = undefined;
  drawn = "";
  canvas.hidden = true;
  delete canvas.dataset.pet;
  context.clearRect(0, 0, CELL_WIDTH, CELL_HEIGHT);
  tellNear(false);
}

// A short text that changes with `text`: the sheet's address differs for every sheet, so that a cached
// picture is never taken for a new one.
function digest(text) {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193);
  return (hash >>> 0).toString(36);
}

async function picture(url) {
  const image = new Image();
  image.src = url;
  await image.decode();
  return image;
}

// The box around the visible pixels of the first idle cell, sampled every 4 pixels: what the pointer
// hovers over.
function visibleBounds(sheet) {
  const pixels = firstCellPixels(sheet);
  let bounds = null;
  for (let y = 0; y < CELL_HEIGHT; y += 4) {
    for (let x = 0; x < CELL_WIDTH; x += 4) {
      if (pixels[(y * CELL_WIDTH + x) * 4 + 3] === 0) continue;
      bounds ??= { left: x, top: y, right: x, bottom: y };
      bounds.left = Math.min(bounds.left, x);
      bounds.top = Math.min(bounds.top, y);
      bounds.right = Math.max(bounds.right, x + 1);
      bounds.bottom = Math.max(bounds.bottom, y + 1);
    }
  }
  return bounds;
}

function firstCellPixels(sheet) {
  const scratch = document.createElement("canvas");
  scratch.width = CELL_WIDTH;
  scratch.height = CELL_HEIGHT;
  const scratchContext = scratch.getContext("2d", { willReadFrequently: true });
  scratchContext.drawImage(sheet, 0, 0, CELL_WIDTH, CELL_HEIGHT, 0, 0, CELL_WIDTH, CELL_HEIGHT);
  return scratchContext.getImageData(0, 0, CELL_WIDTH, CELL_HEIGHT).data;
}

// Tells the core the pet's opaque body and shape ("lab_pet_shape"), so that it knows when the pointer
// or a drop is over the pet itself: the first idle cell sampled on a grid, each row's runs of opaque
// samples one grid row high and the box around them, as fractions of the cell (mirrored when the pet
// is flipped). Once per sheet and side.
let shapeOf = "";
function reportShape() {
  const of = `${pet.key}|${pet.flipped}`;
  if (!pet.sheet || of === shapeOf) return;
  shapeOf = of;
  const pixels = firstCellPixels(pet.sheet);
  const regions = [];
  const opaque = (x, y) => pixels[(y * CELL_WIDTH + x) * 4 + 3] !== 0;
  for (let y = 0; y < CELL_HEIGHT; y += SHAPE_STEP) {
    for (let x = 0; x < CELL_WIDTH; x += SHAPE_STEP) {
      if (!opaque(x, y)) continue;
      let end = x;
      while (end + SHAPE_STEP < CELL_WIDTH && opaque(end + SHAPE_STEP, y)) end += SHAPE_STEP;
      const left = x / CELL_WIDTH;
      const width = (Math.min(end + SHAPE_STEP, CELL_WIDTH) - x) / CELL_WIDTH;
      regions.push({
        x: pet.flipped ? 1 - left - width : left,
        y: y / CELL_HEIGHT,
        width,
        height: Math.min(SHAPE_STEP, CELL_HEIGHT - y) / CELL_HEIGHT,
      });
      x = end;
    }
  }
  if (regions.length === 0) return;
  const left = Math.min(...regions.map((r) => r.x));
  const top = Math.min(...regions.map((r) => r.y));
  const right = Math.max(...regions.map((r) => r.x + r.width));
  const bottom = Math.max(...regions.map((r) => r.y + r.height));
  const bounds = { x: left, y: top, width: right - left, height: bottom - top };
  invoke("lab_pet_shape", { bounds, regions }).catch(report);
}

// ---------------------------------------------------------------------------------------------------
// Playing.

// Plays an action: a learned one or the sleep strip (playStripNamed), else one of the sheet's rows. A
// loop holds until something else plays; a one-shot plays `repeat` times ("actionRepetitions" when not
// given), then the pet rests. The answer is false for a name the pet cannot play.
function play(name, { loop = false, repeat, onEnd } = {}) {
  if (!pet.sheet || pet.paused) return false;
  if (pet.actions[name] || (name === "sleep" && pet.sleepStrip)) {
    playStripNamed(name, { loop, repeat, onEnd });
    return true;
  }
  const animation = contract.animations[name];
  if (!animation) return false;
  const repeats = loop ? Infinity : Math.max(1, repeat ?? contract.runtimePlayback.actionRepetitions);
  const previous = playing;
  playing = { name, row: animation.row, durations: animation.durations, repeats, onEnd };
  settle(previous);
  begin();
  return true;
}

// What the rules play: true once the action has played to its end, false when it could not play or
// something else took its place.
function playUntilEnd(name, { repeat = 1 } = {}) {
  return new Promise((resolve) => {
    if (!play(name, { repeat, onEnd: resolve })) resolve(false);
  });
}

// Reads the strip of a learned action or of the pet's sleep, then plays it, unless something else
// started playing meanwhile. A strip that cannot be read is reported and the pet goes on as it was.
function playStripNamed(name, { loop = false, repeat, onEnd } = {}) {
  const learned = pet.actions[name];
  const durations = learned ? learned.durations : SLEEP_DURATIONS;
  const loopFrames = learned ? learned.loopFrames : SLEEP_LOOP;
  const key = learned
    ? JSON.stringify([pet.id, name, learned.image, learned.durations])
    : JSON.stringify([pet.id, "sleep", pet.key]);
  let image = strips.get(key);
  if (!image) {
    const url = learned
      ? invoke("read_action_image", { petId: pet.id, action: name })
      : invoke("read_sprite", { id: pet.id, sleep: true, ...(pet.outfit ? { outfit: pet.outfit } : {}) });
    image = url.then(picture);
    strips.set(key, image);
    image.catch(() => strips.delete(key));
  }
  const ticket = ++plays;
  image.then(
    (strip) => {
      if (ticket !== plays || !pet.sheet || pet.paused) return onEnd?.(false);
      const repeats = loop ? Infinity : Math.max(1, repeat ?? contract.runtimePlayback.actionRepetitions);
      const previous = playing;
      playing = { name, strip, durations, repeats, onEnd };
      // A strip with loop frames repeats them until the pet is clicked ([first, last], from 1).
      if (Array.isArray(loopFrames) && loopFrames.length === 2) {
        playing.loop = { first: loopFrames[0] - 1, last: loopFrames[1] - 1 };
      }
      settle(previous);
      begin();
    },
    (error) => {
      report(error);
      onEnd?.(false);
    },
  );
}
let plays = 0; // a newer play makes a strip read for an older one stale

// Tells whoever waits for `done` (a rule) whether it played to its end.
function settle(done) {
  if (!done?.onEnd) return;
  const onEnd = done.onEnd;
  done.onEnd = null;
  onEnd(done.finished === true);
}

// Back to rest: the hover action while the pointer is over the pet, else its gaze towards the pointer
// on sheets that have it, else the idle loop with the behaviour's next action pending.
function rest() {
  settle(playing);
  playing = null;
  stop();
  if (!pet.sheet) return;
  if (pet.paused) return hold();
  const playback = contract.runtimePlayback;
  if (hovering) {
    const hover = contract.animations[playback.hoverAction];
    if (hover) return animate("hover", hover.row, hover.durations.map((ms) => ms * playback.hoverDurationMultiplier));
  }
  const gaze = gazeCell();
  if (gaze) {
    canvas.dataset.animation = "gaze";
    return draw(gaze.row, gaze.column);
  }
  const idle = contract.animations.idle;
  animate("idle", idle.row, idle.durations.map((ms) => ms * playback.idleDurationMultiplier));
  scheduleBehavior();
}

// Paused: the picture shown stays; a sheet not drawn yet shows its first idle frame.
function hold() {
  canvas.dataset.animation = "paused";
  if (!drawn.startsWith(`${pet.key}|${pet.flipped}|`)) draw(contract.animations.idle.row, 0);
}

// A resting loop: plays until rest() chooses again.
function animate(name, row, durations) {
  playing = { name, row, durations, repeats: Infinity, resting: true };
  begin();
}

function begin() {
  stop();
  if (!playing.strip) plays += 1; // a strip still being read must not take over from this
  frame = 0;
  pass = 0;
  canvas.dataset.animation = playing.name;
  redraw();
  frameTimer = setTimeout(advance, playing.durations[0]);
}

function advance() {
  frameTimer = null;
  frame += 1;
  const loop = playing.loop;
  if (loop && !playing.ending && frame > loop.last) {
    frame = loop.first; // the loop goes on until the pet is clicked
  } else if (frame >= playing.durations.length) {
    frame = 0;
    pass += 1;
    if (playing.loop || pass >= playing.repeats) {
      playing.finished = true;
      return rest();
    }
  }
  redraw();
  frameTimer = setTimeout(advance, playing.durations[frame]);
}

// A click during a strip's loop: the loop's pass ends, then its exit frames play. True when it did.
function endLoop() {
  if (!playing?.loop || playing.ending) return false;
  playing.ending = true;
  return true;
}

function stop() {
  clearTimeout(frameTimer);
  frameTimer = null;
  clearTimeout(behaviorTimer);
  behaviorTimer = null;
}

function redraw() {
  if (playing?.strip) return drawStrip(playing.name, playing.strip, frame);
  if (playing) return draw(playing.row, frame);
  const gaze = gazeCell();
  if (gaze) draw(gaze.row, gaze.column);
}

function draw(row, column) {
  const picture = `${pet.key}|${pet.flipped}|${row}|${column}`;
  if (!pet.sheet || picture === drawn) return;
  drawn = picture;
  paint(pet.sheet, column * CELL_WIDTH, row * CELL_HEIGHT, pet.flipped);
  canvas.dataset.cell = `${row},${column}`;
}

function drawStrip(name, strip, column) {
  const picture = `${pet.key}|${pet.flipped}|strip:${name}|${column}`;
  if (picture === drawn) return;
  drawn = picture;
  paint(strip, column * CELL_WIDTH, 0, pet.flipped);
  canvas.dataset.cell = `${name}:${column}`;
}

// The first idle cell of the sheet `key` names, from a picture of that cell alone: what shows until the
// whole sheet is there. Whatever played before stops.
function showFirstFrame(cell, key, flipped) {
  stop();
  settle(playing);
  playing = null;
  const row = contract.animations.idle.row;
  drawn = `${key}|${flipped}|${row}|0`;
  paint(cell, 0, 0, flipped);
  canvas.dataset.cell = `${row},0`;
  canvas.hidden = false;
}

function paint(image, x, y, flipped) {
  context.clearRect(0, 0, CELL_WIDTH, CELL_HEIGHT);
  context.save();
  if (flipped) {
    context.translate(CELL_WIDTH, 0);
    context.scale(-1, 1);
  }
  context.drawImage(image, x, y, CELL_WIDTH, CELL_HEIGHT, 0, 0, CELL_WIDTH, CELL_HEIGHT);
  context.restore();
}

// The behaviour's next action, after a pause between "minSeconds" and "maxSeconds", chosen with the
// probabilities of "weights" among the animations the sheet has.
function scheduleBehavior() {
  const behavior = pet.behavior;
  if (!behavior?.enabled) return;
  const choices = Object.entries(behavior.weights ?? {}).filter(
    ([name, weight]) => (name in contract.animations || name in pet.actions) && Number.isFinite(weight) && weight > 0,
  );
  // The random rules join the pool: their choice runs the rule.
  choices.push(...rules.randomChoices());
  if (choices.length === 0) return;
  const low = Math.max(0, Number(behavior.minSeconds) || 0);
  const high = Math.max(low, Number(behavior.maxSeconds) || 0);
  const pause = (low + Math.random() * (high - low)) * 1000;
  behaviorTimer = setTimeout(() => playOneOf(choices), pause);
}

// Plays one of `choices` ([name, weight] pairs), picked with the probabilities of their weights.
function playOneOf(choices) {
  behaviorTimer = null;
  const total = choices.reduce((sum, [, weight]) => sum + weight, 0);
  let pick = Math.random() * total;
  const [name] = choices.find(([, weight]) => (pick -= weight) < 0) ?? choices[choices.length - 1];
  if (typeof name === "function") {
    if (!name()) scheduleBehavior(); // the rule did not run: the pet waits for its next choice
  } else {
    play(name);
  }
}

// ---------------------------------------------------------------------------------------------------
// The pointer: hover, gaze, click and drag.

// The pointer in cell pixels of the drawn picture (the flip undone), or null.
function pointerInCell() {
  if (!pointer || !canvas.clientWidth || !canvas.clientHeight) return null;
  let x = (pointer.x * CELL_WIDTH) / canvas.clientWidth;
  const y = (pointer.y * CELL_HEIGHT) / canvas.clientHeight;
  if (pet.flipped) x = CELL_WIDTH - x;
  return { x, y };
}

// The gaze cell towards the pointer, or null. Direction 0 looks straight up, the next ones turn
// clockwise in steps of 22.5°: row 9 holds directions 0 to 7, row 10 directions 8 to 15.
function gazeCell() {
  if (!pet.gaze || hovering || pet.paused) return null;
  const at = pointerInCell();
  if (!at) return null;
  const dx = at.x - pet.anchor.x * CELL_WIDTH;
  const dy = at.y - pet.anchor.y * CELL_HEIGHT;
  if (dx === 0 && dy === 0) return null;
  const turn = Math.round(Math.atan2(dx, -dy) / ((2 * Math.PI) / GAZE_DIRECTIONS));
  const direction = ((turn % GAZE_DIRECTIONS) + GAZE_DIRECTIONS) % GAZE_DIRECTIONS;
  return { row: GAZE_ROW + Math.floor(direction / 8), column: direction % 8 };
}

// Distance in CSS pixels from the pointer to the visible part of the pet.
function pointerDistance() {
  const at = pointerInCell();
  if (!at || !pet.sheet) return Infinity;
  if (pet.bounds === undefined) pet.bounds = visibleBounds(pet.sheet);
  if (!pet.bounds) return Infinity;
  const scaleX = canvas.clientWidth / CELL_WIDTH;
  const scaleY = canvas.clientHeight / CELL_HEIGHT;
  const dx = Math.max(pet.bounds.left - at.x, 0, at.x - pet.bounds.right) * scaleX;
  const dy = Math.max(pet.bounds.top - at.y, 0, at.y - pet.bounds.bottom) * scaleY;
  return Math.hypot(dx, dy);
}

// While the pet rests, the pointer decides how: hover starts within "hoverReachPx" of the pet and ends
// past "hoverHoldPx"; elsewhere the gaze follows it.
function pointerMoved() {
  if (!pet.sheet) return;
  const playback = contract.runtimePlayback;
  const distance = pointerDistance();
  const wasHovering = hovering;
  hovering = hovering ? distance <= playback.hoverHoldPx : distance <= playback.hoverReachPx;
  if (pet.paused) return; // followed, but nothing is drawn until the pet is resumed
  if (playing && !playing.resting) return; // an action plays to its end first
  if (hovering && !wasHovering && rules.event("hover")) return; // a learned hover takes its place
  if (hovering !== wasHovering) return rest();
  if (hovering || !gazeCell()) return;
  if (playing) {
    stop();
    playing = null;
    canvas.dataset.animation = "gaze";
  }
  redraw();
}

// The pointer anywhere on the desktop, as the core follows it ("pet-cursor", screen points): within
// LOOK_REACH_PX of the pet it is where the pet looks (over the pet's canvas the page's own events say
// more); the core is told whether it is within NEAR_PX, where the pet needs it often.
let following = false; // "pet-cursor" came: the pointer is known beyond this window
let overCanvas = false;
let toldNear = null;

function cursorAt(at) {
  if (!isObject(at) || !Number.isFinite(at.x) || !Number.isFinite(at.y)) return;
  following = true;
  if (press.active || overCanvas) return;
  const box = canvas.getBoundingClientRect();
  pointer = { x: at.x - window.screenX - box.left, y: at.y - window.screenY - box.top };
  const distance = pointerDistance();
  tellNear(distance <= NEAR_PX);
  if (distance <= LOOK_REACH_PX) return pointerMoved();
  // Too far to look at: the pet rests as if the pointer were gone.
  const gazing = pet.sheet && !playing;
  pointer = null;
  hovering = false;
  if (gazing && !pet.paused) rest();
}

// Tells the core whether the pointer is near a pet that looks at it ("lab_cursor_near"), when that
// changes.
function tellNear(near) {
  const value = near && pet.gaze && !pet.paused && !canvas.hidden;
  if (value === toldNear) return;
  toldNear = value;
  invoke("lab_cursor_near", { near: value }).catch(report);
}

const press = { active: false, dragging: false, id: 0, screenX: 0, screenY: 0, grabX: 0, grabY: 0 };
let coreRelease = null; // the timeout that ends the press on the core's release
let dragCall = null; // the drag_pet call on its way
let dragNext = null; // {release} to send once it is answered

function watchPointer() {
  // The input the page sees is what the "idle" and "active" rules count.
  for (const name of ["pointermove", "pointerdown", "keydown", "wheel"]) {
    window.addEventListener(name, () => rules.input(), { passive: true, capture: true });
  }
  canvas.addEventListener("pointermove", pointerMove);
  canvas.addEventListener("pointerleave", pointerLeave);
  canvas.addEventListener("pointerdown", pointerDown);
  canvas.addEventListener("pointerup", pointerUp);
  canvas.addEventListener("pointercancel", pointerCancel);
}

// The pointer relative to the pet's canvas, which stands where the holding area's layout puts it.
function onCanvas(event) {
  const box = canvas.getBoundingClientRect();
  return { x: event.clientX - box.left, y: event.clientY - box.top };
}

function pointerMove(event) {
  overCanvas = true;
  pointer = onCanvas(event);
  if (press.active) return dragMoved(event);
  pointerMoved();
}

function pointerLeave() {
  overCanvas = false;
  if (press.active) return;
  const gazing = pet.sheet && !playing;
  const wasHovering = hovering;
  // Followed beyond the window, the pointer stays where the pet looks until "pet-cursor" says more.
  if (!following) pointer = null;
  hovering = false;
  if (pet.paused) return;
  if (gazing || (wasHovering && playing?.resting)) rest();
}

function pointerDown(event) {
  if (event.button !== 0) return;
  rules.handled();
  clearTimeout(coreRelease); // the page's own release of the press before came
  Object.assign(press, {
    active: true,
    dragging: false,
    id: event.pointerId,
    screenX: event.screenX,
    screenY: event.screenY,
    // From the pet's corner: the window may reach beyond the pet (the files held beside it).
    grabX: onCanvas(event).x,
    grabY: onCanvas(event).y,
  });
  canvas.setPointerCapture(event.pointerId);
}

function pointerUp(event) {
  if (!press.active || event.pointerId !== press.id) return;
  press.active = false;
  if (press.dragging) {
    sendDrag(true);
    dropped();
  } else {
    pressed();
  }
}

function pointerCancel() {
  if (press.active && press.dragging) sendDrag(true);
  press.active = false;
}

// A press becomes a drag once the pointer has moved more than "dragThreshold" pixels from where it went
// down; from then on the window follows the pointer, keeping the grabbed point under it.
function dragMoved(event) {
  if (!press.dragging) {
    const moved = Math.hypot(event.screenX - press.screenX, event.screenY - press.screenY);
    if (moved <= contract.runtimePlayback.dragThreshold) return;
    press.dragging = true;
    // A learned drag loops the first action of its rule for as long as the drag lasts.
    const action = rules.firstAction("drag");
    if (action) play(action, { loop: true });
  }
  sendDrag(false);
}

// One drag_pet call at a time; moves that come meanwhile are merged into the next call, and the drop
// (release true) is always the last one sent.
function sendDrag(release) {
  if (dragCall) {
    dragNext = { release: release || (dragNext?.release ?? false) };
    return;
  }
  const args = { grabX: press.grabX, grabY: press.grabY, release };
  dragCall = invoke("drag_pet", args).catch(report).finally(sendNextDrag);
}

function sendNextDrag() {
  dragCall = null;
  const next = dragNext;
  dragNext = null;
  if (next) sendDrag(next.release);
}

// The drag's own loop ends where the pet is put down; a learned drop may follow.
function dropped() {
  if (playing && !playing.resting && rules.firstAction("drag") === playing.name) rest();
  rules.event("drop");
}

// A press without a drag. During a strip's loop it ends the loop. A click waits a moment for a second
// one; two make a double-click, which a rule of the pet takes, else it opens the Quimbly window (the
// hint the tips give on the third click: "Double-click me to give me a brain!"). A click a rule listens
// for is the rule's; otherwise it talks to the pet (clicked).
let clickTimer = null;
function pressed() {
  if (speech.speaking()) {
    speech.stop();
    invoke("stop_speech").catch(report);
    return;
  }
  if (endLoop()) return;
  if (clickTimer !== null) {
    clearTimeout(clickTimer);
    clickTimer = null;
    if (!rules.event("double-click")) invoke("open_quimbly_from_pet").catch(report);
    return;
  }
  clickTimer = setTimeout(() => {
    clickTimer = null;
    single();
  }, DOUBLE_CLICK_MS);
}

function single() {
  if (!rules.event("click")) clicked();
}

// A click talks to the pet: the question box opens beside it (or, while the bubble shows, the bubble
// page decides what the click means). Should the bubble not open, the sheet's own click action follows.
// Then the click is counted for the tips (one of them is about clicking the pet); it comes after the
// bubble opened so that a tip it brings is not drawn over by the question box.
function clicked() {
  invoke("open_chat", { fromPet: true })
    .catch((error) => {
      report(error);
      if (pet.behavior?.clickAction === "open-quimbly") invoke("open_quimbly").catch(report);
    })
    .finally(() => invoke("tips_pet_click").catch(() => {}));
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

start().catch(report);
