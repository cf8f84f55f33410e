// The Quimbly window's clipboard section: whether copies are recorded, the applications whose copies
// are not, how long clips are kept, whether images are saved and their text recognised, how much of the
// image quota the stored images take, and clearing the whole history.
//
// The section shows the core's preferences ("clip_preferences"). Each change is saved at once through
// "clip_configure", one after the other, each answered with the preferences as stored; and
// "clip-preferences-updated" brings them when another window changed them. The exclusion list is saved
// when the field is left after a change; what is typed there stays until it is saved, and a list longer
// than the core keeps is refused here, saying so, without a call. The quota ("clip_usage") is read again
// whenever the stored history changes ("clip-updated"). A refusal of the core shows under the part it
// was about, as the core wrote it (in the user's language).
//
// The section is built once and then only brought up to date, so that a click or what is being typed
// is never lost to an answer that arrives meanwhile.
import { ask } from "./asking.js";
import { invoke } from "./bridge.js";
import { el } from "./dom.js";
import { t } from "./i18n.js";

// The retention choices the core accepts, in days; 0 keeps clips without limit.
const RETENTION = [1, 7, 30, 90, 0];
// The longest exclusion list the core keeps, in bytes of UTF-8.
const MAX_EXCLUDED_BYTES = 4096;
const SWITCHES = ["enabled", "saveImages", "ocrImages"];

const utf8Length = (text) => new TextEncoder().encode(text).length;
const number = (value) => Number(value).toLocaleString(document.documentElement.lang || undefined, { maximumFractionDigits: 1 });

/** A size in bytes as the user reads it: "512 B", "3.5 KB", "100 MB" (1,024 to the step). */
function sizeText(bytes) {
  const size = Math.max(0, Number(bytes) || 0);
  if (size < 1024) return t("main.clipboard.size.b", { size: number(size) });
  if (size < 1024 * 1024) return t("main.clipboard.size.kb", { size: number(size / 1024) });
  return t("main.clipboard.size.mb", { size: number(size / (1024 * 1024)) });
}

export const clipboardSection = {
  id: "clipboard",
  styles: "/assets/clipboard_section.css",
  mount: mountClipboardSection,
  events: {
    // The section shows no pets: a change of them leaves what is typed here as it is.
    "library-changed": () => {},
    // This window or another changed the preferences.
    "clip-preferences-updated": (part, prefs) => part.took(prefs),
    // A copy was recorded, or the history cleared: the quota is read again.
    "clip-updated": (part) => part.readUsage(),
  },
};

/**
 * Builds the section in `container`. `notify(text)` says on the page what went well; `clearMessages()`
 * takes the page's messages away as an action begins. Returns {refresh()}, which reads the preferences
 * and the quota again; {took(prefs)}, which shows preferences the core sent; and {readUsage()}.
 */
function mountClipboardSection(container, { notify, clearMessages }) {
  const state = {
    prefs: null, // the preferences as the core last gave them
    excluded: null, // the exclusion list as typed and not yet saved; null while it is the stored one
    usage: null, // {count, bytes, limitCount, limitBytes}
    pending: new Map(), // preference -> changes of it sent and not yet answered; its control shows the change
    clearing: false,
    errors: new Map(), // where ("load", "prefs", "excluded", "usage", "clear") -> the core's refusal
  };
  // The changes go to the core one after the other, so their answers come in the order they were made.
  let queue = Promise.resolve();

  async function refresh() {
    await Promise.all([readPreferences(), readUsage()]);
  }

  async function readPreferences() {
    try {
      const prefs = await invoke("clip_preferences");
      state.errors.delete("load");
      took(prefs);
    } catch (error) {
      state.errors.set("load", String(error));
      view.show();
    }
  }

  async function readUsage() {
    try {
      state.usage = await invoke("clip_usage");
      state.errors.delete("usage");
    } catch (error) {
      state.errors.set("usage", String(error));
    }
    view.show();
  }

  function took(prefs) {
    if (!prefs || typeof prefs !== "object") return;
    state.prefs = prefs;
    // A list typed to the letter as stored is no longer a change of its own.
    if (state.excluded === prefs.excluded) state.excluded = null;
    view.show();
  }

  // Saves the preferences in `change`; `where` is the part a refusal shows under.
  function configure(change, where = "prefs") {
    clearMessages();
    state.errors.delete(where);
    const keys = Object.keys(change);
    for (const key of keys) state.pending.set(key, (state.pending.get(key) ?? 0) + 1);
    view.show();
    queue = queue.then(async () => {
      try {
        const stored = await invoke("clip_configure", { prefs: change });
        if ("excluded" in change && state.excluded === change.excluded) state.excluded = null;
        took(stored);
        notify(t("main.clipboard.saved"));
      } catch (error) {
        state.errors.set(where, String(error));
      } finally {
        for (const key of keys) {
          const left = state.pending.get(key) - 1;
          if (left > 0) state.pending.set(key, left);
          else state.pending.delete(key);
        }
        view.show();
      }
    });
    return queue;
  }

  async function clear() {
    clearMessages();
    state.errors.delete("clear");
    view.show();
    const asked = { title: t("main.nav.clipboard"), text: t("main.clipboard.clearConfirm"), confirm: t("main.clipboard.clear"), danger: true };
    if (!(await ask(asked))) return;
    state.clearing = true;
    view.show();
    try {
      await invoke("clip_edit", { action: "clear", id: null });
      notify(t("main.clipboard.cleared"));
    } catch (error) {
      state.errors.set("clear", String(error));
    } finally {
      state.clearing = false;
    }
    await readUsage();
  }

  const view = clipboardView(container, { state, configure, clear, clearMessages });
  view.show();
  refresh();
  return { refresh, took, readUsage };
}

// ---- What the section shows: built once, brought up to date by show() -------------------------------

const errorAt = (where) => el("p", { className: "field-error", role: "alert", dataset: { for: where } });
const hint = (id, text) => el("p", { className: "hint", id }, text);
// A row of the form: its label, its control and what is said under it.
const row = (key, control, ...under) =>
  el(
    "div",
    { className: "field", dataset: { row: key } },
    el("label", { htmlFor: `clip-${key}` }, t(`main.clipboard.${key}`)),
    el("div", { className: "control" }, control, ...under),
  );
// The refusal of an exclusion list longer than the core keeps, or null.
function tooLong(text) {
  const bytes = utf8Length(text);
  return bytes > MAX_EXCLUDED_BYTES ? t("main.clipboard.excludedTooLong", { bytes: number(bytes), limit: number(MAX_EXCLUDED_BYTES) }) : null;
}

function clipboardView(container, { state, configure, clear, clearMessages }) {
  const recording = recordingPart({ state, configure, clearMessages, show: () => show() });
  const usage = usagePart(state);
  const clearing = clearingPart(state, clear);

  function show() {
    recording.show();
    usage.show();
    clearing.show();
    container.dataset.state = !state.prefs ? "loading" : state.pending.size || state.clearing ? "busy" : "ready";
  }

  container.replaceChildren(...recording.nodes, usage.node, clearing.node);
  return { show };
}

// ---- Recording: the switches, the excluded applications, how long clips are kept ------------------
//
// `show()` brings the whole section up to date (what is typed in the exclusion list changes its state).

function recordingPart({ state, configure, clearMessages, show }) {
  const boxes = Object.fromEntries(
    SWITCHES.map((key) => {
      const box = el("input", { type: "checkbox", id: `clip-${key}`, dataset: { pref: key } });
      box.addEventListener("change", () => configure({ [key]: box.checked }));
      return [key, box];
    }),
  );
  boxes.enabled.setAttribute("aria-describedby", "clip-enabled-hint");
  boxes.ocrImages.setAttribute("aria-describedby", "clip-ocrImages-hint");

  const excluded = el("textarea", {
    id: "clip-excluded",
    rows: 4,
    spellcheck: false,
    placeholder: t("main.clipboard.excludedExample"),
    dataset: { pref: "excluded" },
  });
  excluded.setAttribute("aria-describedby", "clip-excluded-hint");
  const excludedError = errorAt("excluded");
  excluded.addEventListener("input", () => {
    state.excluded = excluded.value;
    state.errors.delete("excluded");
    show();
  });
  excluded.addEventListener("change", () => {
    state.excluded = excluded.value;
    // Refused here: what the page said of an earlier change would read as if this one were saved.
    if (tooLong(excluded.value)) {
      clearMessages();
      return;
    }
    if (excluded.value === state.prefs?.excluded) {
      state.excluded = null;
      return;
    }
    configure({ excluded: excluded.value }, "excluded");
  });

  const retention = el(
    "select",
    { id: "clip-retentionDays", dataset: { pref: "retentionDays" } },
    ...RETENTION.map((days) => el("option", { value: String(days) }, t(`main.clipboard.retention.${days}`))),
  );
  retention.setAttribute("aria-describedby", "clip-retentionDays-hint");
  retention.addEventListener("change", () => configure({ retentionDays: Number(retention.value) }));

  const ocrHint = hint("clip-ocrImages-hint", "");
  // Text is only recognised in images that are saved: the row is dimmed while they are not.
  const ocrRow = row("ocrImages", boxes.ocrImages, ocrHint);
  const prefsError = errorAt("prefs");
  const recording = el(
    "section",
    { className: "clip-part clip-recording" },
    el("h3", {}, t("main.clipboard.recording")),
    row("enabled", boxes.enabled, hint("clip-enabled-hint", t("main.clipboard.enabledHint"))),
    row("excluded", excluded, excludedError, hint("clip-excluded-hint", t("main.clipboard.excludedHint"))),
    row("retentionDays", retention, hint("clip-retentionDays-hint", t("main.clipboard.retentionHint"))),
    row("saveImages", boxes.saveImages),
    ocrRow,
    prefsError,
  );
  const loading = el("p", { className: "loading" }, t("main.clipboard.loading"));
  const loadError = errorAt("load");

  function showRecording() {
    const prefs = state.prefs;
    loadError.textContent = state.errors.get("load") ?? "";
    loading.hidden = Boolean(prefs) || state.errors.has("load");
    recording.hidden = !prefs;
    if (!prefs) return;
    // A control whose change is on its way shows the change until the core answers it.
    const shown = (key) => (state.pending.has(key) ? null : prefs[key]);
    for (const key of SWITCHES) if (shown(key) !== null) boxes[key].checked = Boolean(prefs[key]);
    const imagesOff = !boxes.saveImages.checked;
    boxes.ocrImages.disabled = imagesOff;
    ocrRow.dataset.off = String(imagesOff);
    ocrHint.textContent = t(imagesOff ? "main.clipboard.ocrImagesOff" : "main.clipboard.ocrImagesHint");
    if (shown("retentionDays") !== null) retention.value = String(prefs.retentionDays ?? 7);
    const typed = state.excluded ?? prefs.excluded ?? "";
    if (excluded.value !== typed) excluded.value = typed;
    const refusal = tooLong(typed);
    excludedError.textContent = refusal ?? state.errors.get("excluded") ?? "";
    if (excludedError.textContent) excluded.setAttribute("aria-invalid", "true");
    else excluded.removeAttribute("aria-invalid");
    prefsError.textContent = state.errors.get("prefs") ?? "";
  }

  return { nodes: [loadError, loading, recording], show: showRecording };
}

// ---- The image quota -------------------------------------------------------------------------------

// One figure of the quota: what is used of the limit, in words and as a bar.
function gauge(key) {
  const text = el("span", { className: "gauge-text" });
  const fill = el("span", { className: "fill" });
  const bar = el("span", { className: "bar", role: "meter", "aria-valuemin": "0" }, fill);
  const node = el("div", { className: "gauge", dataset: { gauge: key } }, text, bar);
  node.set = (used, limit, words) => {
    const share = limit > 0 ? Math.min(1, Math.max(0, used / limit)) : 0;
    text.textContent = words;
    fill.style.width = `${(share * 100).toFixed(1)}%`;
    bar.setAttribute("aria-valuemax", String(limit));
    bar.setAttribute("aria-valuenow", String(used));
    bar.setAttribute("aria-label", words);
    node.dataset.full = String(share >= 1);
  };
  return node;
}

function usagePart(state) {
  const gauges = { count: gauge("count"), bytes: gauge("bytes") };
  const usageLoading = el("p", { className: "loading" }, t("main.clipboard.loading"));
  const usageError = errorAt("usage");
  const gaugeBox = el("div", { className: "gauges" }, gauges.count, gauges.bytes);
  const usage = el(
    "section",
    { className: "clip-part clip-usage" },
    el("h3", {}, t("main.clipboard.usage")),
    usageLoading,
    gaugeBox,
    el("p", { className: "hint" }, t("main.clipboard.usageHint")),
    usageError,
  );

  function showUsage() {
    const u = state.usage;
    usageLoading.hidden = Boolean(u) || state.errors.has("usage");
    gaugeBox.hidden = !u;
    usageError.textContent = state.errors.get("usage") ?? "";
    if (!u) return;
    gauges.count.set(u.count, u.limitCount, t("main.clipboard.usageCount", { count: number(u.count), limit: number(u.limitCount) }));
    gauges.bytes.set(u.bytes, u.limitBytes, t("main.clipboard.usageBytes", { used: sizeText(u.bytes), limit: sizeText(u.limitBytes) }));
  }

  return { node: usage, show: showUsage };
}

// ---- Clearing the history --------------------------------------------------------------------------

function clearingPart(state, clear) {
  const clearButton = el("button", { type: "button", className: "danger", id: "clip-clear" }, t("main.clipboard.clearButton"));
  clearButton.addEventListener("click", clear);
  const clearError = errorAt("clear");
  const clearing = el(
    "section",
    { className: "clip-part clip-clear" },
    el("h3", {}, t("main.clipboard.clear")),
    el("p", { className: "hint" }, t("main.clipboard.clearHint")),
    el("div", { className: "actions" }, clearButton),
    clearError,
  );

  function showClearing() {
    clearButton.disabled = state.clearing;
    clearError.textContent = state.errors.get("clear") ?? "";
  }

  return { node: clearing, show: showClearing };
}
