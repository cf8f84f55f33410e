// What a pet has been taught, in the Quimbly window's pet library: the drafts waiting for the user's
// decision, the learned actions with their plans, and the versions the pet can go back to. Everything
// shown comes from the library snapshot ("drafts", and the pet's entry in "custom": its history and its
// current layer); every change is a command, after which the core sends a new snapshot.
//
// - A draft shows its summary, when it arrived, each action it adds or replaces playing as it would
//   (`read_action_image` of the draft), what it removes, and its rules in words. It is accepted
//   (`accept_draft`) or discarded after a confirmation (`discard_draft`).
// - Each learned action plays, with its plan: on a double-click, at random with a weight, daily at a
//   time (Monday to Friday only, if asked). A changed plan is saved with `set_action_plan`; an action is
//   forgotten after a confirmation (`forget_custom`, which also takes the rules that play it). Rules of
//   other shapes are listed in words and can be removed one by one.
// - The versions: the revision in use, each earlier accepted version with what it held
//   (`version_layer`), and the start, before anything was learned; going back (`revert_custom`) asks
//   first.
// A refusal of the core shows under what it is about.
//
// The part is kept per pet across redraws of the pet list, so that what is open stays open, a plan
// being edited keeps its edits, and strips already read are not read again. Its previews stop whenever
// it is drawn anew or no longer on the page.
import { ask } from "./asking.js";
import { invoke, listen } from "./bridge.js";
import { el, redrawKeepingFocus, replaceContent } from "./dom.js";
import { t } from "./i18n.js";
import { play } from "./strip_preview.js";
import { actionLabel, isBuiltIn, ownLabel, planOccasion, planOf, ruleInWords } from "./teaching_words.js";

const parts = new Map(); // pet id -> the pet's part

/**
 * The teaching part of `pet` for its entry in the pet list, with the snapshot's `drafts` (every pet's)
 * and the pet's `custom` entry ({history, layer}, or undefined before the core sends one); the same
 * element for the same pet every time, drawn anew. `notify(text)` says on the page what went well;
 * `clearMessages()` takes the page's messages away as an action begins.
 */
export function teachingSection(pet, { drafts, custom, notify, clearMessages }) {
  let part = parts.get(pet.id);
  if (!part) {
    part = mount(pet.id, { notify, clearMessages });
    parts.set(pet.id, part);
  }
  part.drawn(pet, (drafts ?? []).filter((draft) => draft.petId === pet.id), custom);
  return part.root;
}

const EMPTY_LAYER = { actions: {}, rules: [] };

// A time in Unix seconds as the user reads it.
function dateOf(seconds) {
  const format = new Intl.DateTimeFormat(document.documentElement.lang || undefined, { dateStyle: "medium", timeStyle: "short" });
  return format.format(new Date(Number(seconds) * 1000));
}

// The plan as the form holds it: {double, randomOn, weight, dailyOn, at, weekdays}.
function formOf(plan) {
  return {
    double: plan.double,
    randomOn: plan.random !== null,
    weight: String(plan.random ?? 1),
    dailyOn: plan.clock !== null,
    at: plan.clock?.at ?? "09:00",
    weekdays: plan.clock?.weekdays ?? false,
  };
}

// The form as `set_action_plan` takes it. A weight that is no number goes as it is typed, for the core
// to refuse.
function planFrom(form) {
  const weight = Number(form.weight);
  return {
    double: form.double,
    random: form.randomOn ? (form.weight.trim() !== "" && Number.isFinite(weight) ? weight : form.weight) : null,
    clock: form.dailyOn ? { at: form.at, weekdays: form.weekdays } : null,
  };
}

const sameForm = (a, b) => Object.keys(a).every((key) => a[key] === b[key]);

const stripKey = (name, action, draftId) => `${draftId ?? ""}:${name}:${action.image}`;

function mount(petId, { notify, clearMessages }) {
  const state = {
    pet: null,
    drafts: [],
    custom: undefined,
    forms: new Map(), // learned action name -> its plan as edited, while it differs from the saved one
    versions: new Map(), // version number -> its layer, or {error}
    errors: new Map(), // where ("draft:<id>", "action:<name>", "rule:<id>", "version:<n>") -> the refusal
    busy: null, // where an action is on its way
    drawing: 0, // the number of the last drawing: a preview started for an older one is dropped
  };
  const strips = new Map(); // stripKey -> Promise of the strip's data URL

  const root = el("div", { className: "teaching", dataset: { petId } });
  const drafts = el("section", { className: "drafts" });
  const learned = el("details", { className: "learned" });
  const versions = el("details", { className: "versions" });
  root.append(drafts, learned, versions);
  learned.addEventListener("toggle", draw);
  versions.addEventListener("toggle", () => {
    if (versions.open) versionsPart.readVersions();
    draw();
  });
  const stopListening = listen("library-changed", ({ payload }) => {
    // The pet is gone: so is its part.
    if (Array.isArray(payload?.pets) && !payload.pets.some((pet) => pet.id === petId)) {
      stopPreviews();
      stopListening();
      parts.delete(petId);
    }
  });

  const layer = () => state.custom?.layer ?? EMPTY_LAYER;
  const errorAt = (where) => el("p", { className: "field-error", role: "alert", dataset: { for: where } }, state.errors.get(where) ?? "");
  const disabled = () => state.busy !== null;

  // Runs `work` for what `where` names; a refusal shows there. The core's new snapshot redraws the part.
  async function act(where, work, notice) {
    if (state.busy !== null) return false;
    clearMessages();
    state.errors = new Map();
    state.busy = where;
    draw();
    let done = false;
    try {
      await work();
      done = true;
    } catch (error) {
      state.errors.set(where, String(error));
    }
    state.busy = null;
    draw();
    if (done && notice) notify(notice());
    return done;
  }

  const part = { petId, state, strips, root, drafts, learned, versions, notify, clearMessages, layer, act, draw, errorAt, disabled };
  const changes = teachingChanges(part);
  const { previewOf, stopPreviews } = teachingPreviews(part);
  const draftsPart = teachingDrafts(part, changes, previewOf);
  const learnedPart = teachingLearned(part, changes, previewOf);
  const versionsPart = teachingVersions(part, changes);

  function draw() {
    stopPreviews();
    state.drawing += 1;
    redrawKeepingFocus(root, () => {
      draftsPart.drawDrafts();
      learnedPart.drawLearned();
      versionsPart.drawVersions();
    });
    root.dataset.state = state.busy !== null ? "busy" : "ready";
  }

  return {
    root,
    // The pet list is drawn anew: this part too, with the pet, its drafts and its layer as the
    // snapshot has them now. Plans being edited for actions the pet no longer has are dropped.
    drawn(pet, petDrafts, custom) {
      state.pet = pet;
      state.drafts = petDrafts;
      state.custom = custom;
      for (const name of [...state.forms.keys()]) if (!Object.hasOwn(layer().actions, name)) state.forms.delete(name);
      // Strips of drafts decided since, and of actions the layer no longer has, are not kept.
      const shown = new Set(Object.entries(layer().actions).map(([name, action]) => stripKey(name, action)));
      for (const draft of petDrafts) {
        for (const name of draft.addedActions ?? []) shown.add(stripKey(name, draft.preview?.actions?.[name] ?? {}, draft.id));
      }
      for (const key of [...strips.keys()]) if (!shown.has(key)) strips.delete(key);
      if (versions.open) versionsPart.readVersions();
      draw();
    },
  };
}

// ---- Changes ---------------------------------------------------------------------------------------

function teachingChanges({ petId, state, layer, act, draw }) {
  // Asks before an answer that takes something away or puts back an older version; titled with the pet.
  const asked = (text, confirm) => ask({ title: state.pet?.displayName ?? "", text, confirm, danger: true });

  function accept(draft) {
    act(`draft:${draft.id}`, () => invoke("accept_draft", { id: draft.id }), () => t("main.teaching.draft.accepted", { summary: draft.summary }));
  }

  async function discard(draft) {
    if (!(await asked(t("main.teaching.draft.discardConfirm", { summary: draft.summary }), t("main.teaching.draft.discard")))) return;
    act(`draft:${draft.id}`, () => invoke("discard_draft", { id: draft.id }), () => t("main.teaching.draft.discarded", { summary: draft.summary }));
  }

  async function savePlan(name, label) {
    const form = state.forms.get(name) ?? formOf(planOf(layer(), name));
    const saved = await act(`action:${name}`, () => invoke("set_action_plan", { petId, action: name, plan: planFrom(form) }), () =>
      t("main.teaching.plan.saved", { label }),
    );
    if (saved) {
      state.forms.delete(name);
      draw();
    }
  }

  async function forgetAction(name, label) {
    if (!(await asked(t("main.teaching.forgetConfirm", { label }), t("main.teaching.forget")))) return;
    act(`action:${name}`, () => invoke("forget_custom", { petId, actions: [name], rules: [] }), () => t("main.teaching.forgotten", { label }));
  }

  async function forgetRule(rule) {
    if (!(await asked(t("main.teaching.rule.removeConfirm", { label: rule.label }), t("main.teaching.rule.remove")))) return;
    act(`rule:${rule.id}`, () => invoke("forget_custom", { petId, actions: [], rules: [rule.id] }), () =>
      t("main.teaching.rule.removed", { label: rule.label }),
    );
  }

  async function revert(version, name) {
    if (!(await asked(t("main.teaching.versions.revertConfirm", { name }), t("main.teaching.versions.revert")))) return;
    act(`version:${version}`, () => invoke("revert_custom", { petId, version }), () => t("main.teaching.versions.reverted", { name }));
  }

  return { accept, discard, savePlan, forgetAction, forgetRule, revert };
}

// ---- Previews --------------------------------------------------------------------------------------

function teachingPreviews({ petId, state, strips }) {
  let stops = [];

  function stopPreviews() {
    for (const stop of stops) stop();
    stops = [];
  }

  function strip(name, action, draftId) {
    const key = stripKey(name, action, draftId);
    let url = strips.get(key);
    if (!url) {
      url = invoke("read_action_image", { petId, action: name, ...(draftId ? { draftId } : {}) });
      strips.set(key, url);
      // A strip that could not be read is asked for again at the next drawing.
      url.catch(() => strips.delete(key));
    }
    return url;
  }

  // A preview of `action`, playing once its strip is read unless the part was drawn anew meanwhile.
  function previewOf(name, action, draftId) {
    const label = action.label ?? name;
    const look = el("div", {
      className: "preview",
      role: "img",
      "aria-label": t("main.savedActions.preview", { label }),
      dataset: { frame: "0", frames: String(action.durations?.length ?? 0) },
    });
    const drawing = state.drawing;
    queueMicrotask(async () => {
      try {
        const url = await strip(name, action, draftId);
        if (drawing === state.drawing && look.isConnected) stops.push(play(look, action, url));
      } catch (error) {
        if (drawing === state.drawing) look.dataset.error = String(error);
      }
    });
    return look;
  }

  return { previewOf, stopPreviews };
}

// ---- The drafts waiting for a decision -------------------------------------------------------------

function teachingDrafts({ state, drafts, layer, errorAt, disabled }, { accept, discard }, previewOf) {
  function draftActionOf(draft, name) {
    const action = draft.preview?.actions?.[name] ?? { label: name, durations: [] };
    const before = layer().actions[name];
    let badge;
    if (before) badge = el("span", { className: "badge replaces" }, t("main.teaching.draft.replaces", { label: before.label }));
    else if (isBuiltIn(name)) badge = el("span", { className: "badge replaces" }, t("main.teaching.draft.replaces", { label: ownLabel(name) }));
    else badge = el("span", { className: "badge new" }, t("main.teaching.draft.new"));
    return el(
      "li",
      { className: "taught", dataset: { name } },
      previewOf(name, action, draft.id),
      el("div", { className: "taught-about" }, el("div", { className: "head" }, el("span", { className: "action-label" }, action.label), badge), el("p", { className: "action-name" }, name)),
    );
  }

  function draftItem(draft) {
    const preview = draft.preview ?? EMPTY_LAYER;
    const added = new Set(draft.addedRules ?? []);
    const rules = (preview.rules ?? []).filter((rule) => added.has(rule.id));
    const removals = [
      ...(draft.removedActions ?? []).map((name) => t("main.teaching.draft.removesAction", { label: actionLabel(name, layer().actions) })),
      ...(draft.removedRules ?? []).map((id) => t("main.teaching.draft.removesRule", { label: layer().rules.find((rule) => rule.id === id)?.label ?? id })),
    ];
    const where = `draft:${draft.id}`;
    return el(
      "li",
      { className: "draft", dataset: { id: draft.id } },
      el("p", { className: "draft-summary" }, draft.summary),
      el("p", { className: "received" }, t("main.teaching.draft.received", { date: dateOf(draft.receivedAt) })),
      draft.addedActions?.length ? el("ul", { className: "taught-list" }, ...draft.addedActions.map((name) => draftActionOf(draft, name))) : null,
      removals.length ? el("ul", { className: "removals" }, ...removals.map((text) => el("li", {}, text))) : null,
      rules.length
        ? el(
            "div",
            { className: "draft-rules" },
            el("h5", {}, t("main.teaching.draft.rules")),
            el("ul", { className: "rule-words" }, ...rules.map((rule) => el("li", { dataset: { rule: rule.id } }, ruleInWords(rule, preview.actions)))),
          )
        : null,
      el(
        "div",
        { className: "actions" },
        el("button", { type: "button", className: "accept", disabled: disabled(), onclick: () => accept(draft) }, t("main.teaching.draft.accept")),
        el("button", { type: "button", className: "discard", disabled: disabled(), onclick: () => discard(draft) }, t("main.teaching.draft.discard")),
      ),
      errorAt(where),
    );
  }

  function drawDrafts() {
    drafts.hidden = state.drafts.length === 0;
    if (drafts.hidden) return replaceContent(drafts);
    replaceContent(
      drafts,
      el("h4", {}, t("main.teaching.draft.title", { count: state.drafts.length })),
      el("ul", { className: "draft-list" }, ...state.drafts.map(draftItem)),
    );
  }

  return { drawDrafts };
}

// ---- The learned actions with their plans ----------------------------------------------------------

function teachingLearned({ state, learned, layer, draw, errorAt, disabled }, { savePlan, forgetAction, forgetRule }, previewOf) {
  // The plan form of the learned action `name`. A box ticked or cleared draws the part anew (the fields
  // it governs open or close); typing in a field only marks the plan as changed, so that the field and
  // the button the user goes on to press stay where they are.
  function planForm(name, label) {
    const saved = formOf(planOf(layer(), name));
    const form = state.forms.get(name) ?? saved;
    let save;
    const change = (key, value, redraw) => {
      const next = { ...(state.forms.get(name) ?? saved), [key]: value };
      if (sameForm(next, saved)) state.forms.delete(name);
      else state.forms.set(name, next);
      if (redraw) draw();
      else save.disabled = disabled() || !state.forms.has(name);
    };
    const focusKey = (what) => ({ focusKey: `${name}:${what}` });
    const check = (key, text, off = false) =>
      el(
        "label",
        { className: `plan-${key}` },
        el("input", { type: "checkbox", checked: form[key], disabled: disabled() || off, dataset: focusKey(key), onchange: (event) => change(key, event.target.checked, true) }),
        ` ${text}`,
      );
    const field = (key, props) => {
      const input = el("input", { ...props, value: form[key], dataset: focusKey(key) });
      input.addEventListener("input", () => change(key, input.value, false));
      return input;
    };
    const weight = field("weight", {
      type: "number",
      className: "weight",
      min: "0.1",
      max: "100",
      step: "any",
      disabled: disabled() || !form.randomOn,
      "aria-label": t("main.teaching.plan.weight"),
    });
    const at = field("at", { type: "time", className: "at", disabled: disabled() || !form.dailyOn, "aria-label": t("main.teaching.plan.at") });
    save = el("button", { type: "button", className: "save-plan", disabled: disabled() || !state.forms.has(name), onclick: () => savePlan(name, label) }, t("main.teaching.plan.save"));
    return el(
      "div",
      { className: "plan" },
      el("p", { className: "plan-title" }, t("main.teaching.plan.title")),
      el("div", { className: "plan-line" }, check("double", t("main.teaching.plan.double"))),
      el("div", { className: "plan-line" }, check("randomOn", t("main.teaching.plan.random")), el("label", { className: "plan-weight" }, `${t("main.teaching.plan.weight")} `, weight)),
      el("div", { className: "plan-line" }, check("dailyOn", t("main.teaching.plan.daily")), at, check("weekdays", t("main.teaching.plan.weekdays"), !form.dailyOn)),
      el("div", { className: "actions" }, save),
    );
  }

  function learnedItem(name, action) {
    const own = isBuiltIn(name);
    return el(
      "li",
      { className: "taught learned-action", dataset: { name } },
      previewOf(name, action),
      el(
        "div",
        { className: "taught-about" },
        el(
          "div",
          { className: "head" },
          el("span", { className: "action-label" }, action.label),
          own ? el("span", { className: "badge replaces" }, t("main.teaching.draft.replaces", { label: ownLabel(name) })) : null,
        ),
        el("p", { className: "action-name" }, name),
        el(
          "div",
          { className: "actions" },
          el("button", { type: "button", className: "forget", disabled: disabled(), onclick: () => forgetAction(name, action.label) }, t("main.teaching.forget")),
        ),
      ),
      // The pet's own actions play when the pet chooses them: a replacement has no plan of its own.
      own ? null : planForm(name, action.label),
      errorAt(`action:${name}`),
    );
  }

  function otherRuleItem(rule) {
    return el(
      "li",
      { className: "other-rule", dataset: { rule: rule.id } },
      el("span", { className: "rule-text" }, ruleInWords(rule, layer().actions)),
      el("button", { type: "button", className: "remove-rule", disabled: disabled(), onclick: () => forgetRule(rule) }, t("main.teaching.rule.remove")),
      errorAt(`rule:${rule.id}`),
    );
  }

  function drawLearned() {
    const current = layer();
    const names = Object.keys(current.actions);
    const others = current.rules.filter((rule) => planOccasion(rule, current.actions) === null);
    const title = el("summary", {}, t("main.teaching.learned.title", { count: names.length }));
    if (!learned.open) return replaceContent(learned, title);
    replaceContent(
      learned,
      title,
      names.length
        ? el("ul", { className: "taught-list" }, ...names.map((name) => learnedItem(name, current.actions[name])))
        : el("p", { className: "empty" }, t("main.teaching.learned.empty", { pet: state.pet?.displayName ?? "" })),
      others.length ? el("h5", {}, t("main.teaching.rules.title")) : null,
      others.length ? el("ul", { className: "other-rules" }, ...others.map(otherRuleItem)) : null,
    );
  }

  return { drawLearned };
}

// ---- The versions to go back to --------------------------------------------------------------------

function teachingVersions({ petId, state, versions, draw, errorAt, disabled }, { revert }) {
  // Reads what each listed version held, once per version.
  async function readVersions() {
    for (const version of listedVersions()) {
      if (state.versions.has(version.version)) continue;
      state.versions.set(version.version, null);
      invoke("version_layer", { petId, version: version.version })
        .then((held) => state.versions.set(version.version, held))
        .catch((error) => state.versions.set(version.version, { error: String(error) }))
        .finally(draw);
    }
  }

  // The versions to go back to: the accepted ones, newest first, then the start (version 0).
  function listedVersions() {
    const listed = [...(state.custom?.history?.versions ?? [])].sort((a, b) => b.version - a.version);
    return [...listed.filter((version) => version.version !== 0), { version: 0, summary: "", acceptedAt: null }];
  }

  function heldBy(version) {
    const held = state.versions.get(version);
    if (!held) return t("main.teaching.versions.reading");
    if (held.error) return held.error;
    const labels = Object.values(held.actions ?? {}).map((action) => action.label);
    const counts = t("main.teaching.versions.holds", { actions: labels.length, rules: (held.rules ?? []).length });
    return labels.length ? `${counts}: ${labels.join(t("reminders.dayJoiner"))}` : counts;
  }

  function currentRevision() {
    return state.custom?.history?.current ?? 0;
  }

  // A version is gone back to with its button; the one in use is marked instead.
  function versionItem(version) {
    const name = version.version === 0 ? t("main.teaching.versions.start") : t("main.teaching.versions.name", { version: version.version });
    const inUse = version.version === currentRevision();
    return el(
      "li",
      { className: "version", dataset: { version: String(version.version) } },
      el(
        "div",
        { className: "version-about" },
        el("span", { className: "version-name" }, name),
        version.summary ? el("span", { className: "version-summary" }, version.summary) : null,
        version.acceptedAt !== null ? el("span", { className: "accepted" }, t("main.teaching.versions.accepted", { date: dateOf(version.acceptedAt) })) : null,
        el("span", { className: "held" }, heldBy(version.version)),
      ),
      inUse
        ? el("span", { className: "badge in-use" }, t("main.teaching.versions.inUse"))
        : el("button", { type: "button", className: "revert", disabled: disabled(), onclick: () => revert(version.version, name) }, t("main.teaching.versions.revert")),
      errorAt(`version:${version.version}`),
    );
  }

  function drawVersions() {
    const title = el("summary", {}, t("main.teaching.versions.title"));
    if (!versions.open) return replaceContent(versions, title);
    replaceContent(
      versions,
      title,
      el("p", { className: "hint" }, currentRevision() === 0
        ? t("main.teaching.versions.nothingEarlier")
        : t("main.teaching.versions.current", { revision: currentRevision() })),
      el("ul", { className: "version-list" }, ...listedVersions().map(versionItem)),
    );
  }

  return { drawVersions, readVersions };
}
