// The Quimbly window's voice section: the speech service the pet speaks through, its key, the voice
// (picked from the list the service gives, or typed), the speaking style, the service's address and
// model under "More", a test, and the switch.
//
// The services come from the packed catalogue ("companion/voices.json": default address and model, and
// "fields", the extra fields a service uses); their names and notes come from the locale tables
// ("main.voice.services.<id>", "main.voice.notes.<id>"). A field a service does not use is hidden, and
// with no service chosen only the choice of one shows. The settings come from `get_voice` and
// "voice-changed" (the view: never a key, only whether one is stored). Saving sends the form (`save_voice`) and then a typed key (`save_voice_key`);
// a key is never shown back. Moving a service to another address drops its stored key in the core, so
// the page asks for it again. The voice list (`list_voice_options`) uses the typed key, else the stored
// one. What the user changed and has not saved stays when the section shows again (the pet's menu may
// bring it back); the messages about one service go when another is chosen.
import { invoke, readPacked } from "./bridge.js";
import { el } from "./dom.js";
import { hasText, t } from "./i18n.js";

export const voiceSection = {
  id: "voice",
  styles: "/assets/voice_section.css",
  mount: mountVoiceSection,
  events: {
    // Another window changed the voice (the pet's menu mutes it): the switch and the key's state follow,
    // what is being typed here stays.
    "voice-changed": (part, view) => part.changed(view),
    // The voice was switched on elsewhere (the pet's menu) with no service chosen: the window opened
    // here to say so.
    "voice-service-needed": (part) => part.serviceNeeded(),
    "library-changed": () => {},
  },
};

// The fields only some services use, hidden for the others.
const EXTRA_FIELDS = ["resourceId", "appId"];

/**
 * Builds the section in `container`. `notify(text)` and `alert(text)` say on the page what went well or
 * what the user must do, `fail(error)` shows a failure, `clearMessages()` takes the page's messages away
 * as an action begins and `act(work)` runs one action, showing its failure. Returns {refresh()}, which
 * reads the settings again; {changed(view)}, which shows settings another window changed; and
 * {serviceNeeded()}.
 */
function mountVoiceSection(container, { notify, fail, alert, clearMessages, act }) {
  // `voiceLabel` is the name of the voice picked from the list, saved with its id; `edited`, whether the
  // form holds changes of the user's not saved yet.
  const state = { catalogue: {}, view: null, voices: [], voiceLabel: "", edited: false };
  const section = { state, notify, fail, alert, clearMessages, act };
  const fields = voiceForm({
    switched: () => actions.switched(),
    // A message about the service before (its refused address, its missing key) is no longer true.
    providerChosen: () => {
      clearMessages();
      choice.providerChosen();
    },
    voiceChosen: () => choice.voiceChosen(),
    getVoices: () => actions.getVoices(),
    save: () => actions.save(),
    test: () => actions.test(),
  });
  container.replaceChildren(fields.form);
  const edited = (event) => {
    if (event.target !== fields.on) state.edited = true;
  };
  fields.form.addEventListener("input", edited);
  fields.form.addEventListener("change", edited);
  const choice = voiceChoice(state, fields);
  const actions = voiceActions(section, fields, choice);

  async function refresh() {
    try {
      // The services are offered together with the stored choice: a service picked in between would be
      // put back by the stored choice arriving after it.
      const first = !Object.keys(state.catalogue).length;
      const [catalogue, view] = await Promise.all([
        first ? readPacked("companion/voices.json") : state.catalogue,
        invoke("get_voice"),
      ]);
      if (first) {
        state.catalogue = catalogue;
        choice.fillProviders();
      }
      // Changes not saved yet stay; the switch and the key's state follow the core.
      if (state.edited) choice.changed(view);
      else choice.show(view);
    } catch (error) {
      fail(error);
    }
  }

  refresh();
  return { refresh, changed: choice.changed, serviceNeeded: actions.serviceNeeded };
}

// ---- The form: its fields, each calling the handler of its name ---------------------------------------

function voiceForm(handlers) {
  const input = (id, props = {}) => el("input", { id, type: "text", ...props });
  // A field with `name` in its dataset: one of EXTRA_FIELDS, or "service" for what only a chosen
  // service uses.
  const field = (label, control, hint = null, name = "service") =>
    el("label", { className: "field", dataset: { field: name } }, el("span", {}, label), control, hint);

  const on = el("input", { id: "voice-on", type: "checkbox", onchange: () => handlers.switched() });
  const provider = el("select", { id: "voice-provider", onchange: () => handlers.providerChosen() });
  const note = el("p", { id: "voice-note", className: "voice-note" });
  const key = input("voice-key", { type: "password", autocomplete: "off" });
  const keyState = el("span", { id: "voice-key-state", className: "voice-hint" });
  const voiceList = el("select", { id: "voice-list", onchange: () => handlers.voiceChosen() });
  const voice = input("voice-voice");
  const instructions = el("textarea", { id: "voice-instructions", rows: 3 });
  const baseUrl = input("voice-baseUrl");
  const model = input("voice-model");
  const resourceId = input("voice-resourceId");
  const appId = input("voice-appId");
  const save = el("button", { id: "voice-save", type: "button", className: "primary", onclick: () => handlers.save() }, t("main.voice.save"));

  const form = el(
    "div",
    { className: "voice-form" },
    el("p", { className: "voice-intro" }, t("main.voice.intro")),
    el("label", { className: "voice-switch" }, on, el("span", {}, t("main.voice.on"))),
    field(t("main.voice.service"), provider, note, "provider"),
    field(t("main.voice.key"), key, keyState),
    field(
      t("main.voice.voice"),
      el("div", { className: "voice-row" }, voiceList,
        el("button", { id: "voice-get", type: "button", onclick: () => handlers.getVoices() }, t("main.voice.getVoices"))),
    ),
    field(t("main.voice.voiceId"), voice),
    field(t("main.voice.instructions"), instructions),
    el(
      "details",
      { className: "voice-more", dataset: { field: "service" } },
      el("summary", {}, t("main.voice.more")),
      field(t("main.voice.baseUrl"), baseUrl),
      field(t("main.voice.model"), model),
      field(t("main.voice.resourceId"), resourceId, null, "resourceId"),
      field(t("main.voice.appId"), appId, null, "appId"),
    ),
    el(
      "div",
      { className: "voice-actions", dataset: { field: "service" } },
      save,
      el("button", { id: "voice-test", type: "button", onclick: () => handlers.test() }, t("main.voice.test")),
    ),
  );
  return { form, on, provider, note, key, keyState, voiceList, voice, instructions, baseUrl, model, resourceId, appId, save };
}

// ---- The choice shown: the service and the fields it uses, the voice, the settings as stored -------------

function voiceChoice(state, fields) {
  const { form, on, provider, note, keyState, voiceList, voice, instructions, baseUrl, model, resourceId, appId } = fields;

  function draft() {
    return {
      enabled: state.view?.enabled === true,
      provider: provider.value,
      voice: voice.value,
      voiceLabel: voiceList.value === voice.value ? state.voiceLabel : voice.value === state.view?.voice ? state.view.voiceLabel : "",
      baseUrl: baseUrl.value,
      model: model.value,
      resourceId: resourceId.value,
      appId: appId.value,
      instructions: instructions.value,
    };
  }

  function fillProviders() {
    const options = [el("option", { value: "" }, t("main.voice.none"))];
    for (const id of Object.keys(state.catalogue)) options.push(el("option", { value: id }, t(`main.voice.services.${id}`)));
    provider.replaceChildren(...options);
  }

  function providerChosen() {
    const entry = state.catalogue[provider.value];
    const noteKey = `main.voice.notes.${provider.value}`;
    note.textContent = entry && hasText(noteKey) ? t(noteKey) : "";
    const uses = new Set(Array.isArray(entry?.fields) ? entry.fields : []);
    for (const row of form.querySelectorAll("[data-field]")) {
      const name = row.dataset.field;
      row.hidden = name === "provider" ? false : !entry || (EXTRA_FIELDS.includes(name) && !uses.has(name));
    }
    baseUrl.placeholder = entry?.baseUrl ?? "";
    model.placeholder = entry?.model ?? "";
    state.voices = [];
    fillVoices();
    showKeyState();
  }

  function showKeyState() {
    const stored = state.view?.hasKey && provider.value === state.view.provider;
    keyState.textContent = stored ? t("main.voice.keySaved") : t("main.voice.keyNone");
  }

  function fillVoices() {
    const options = [el("option", { value: "" }, t("main.voice.pickVoice"))];
    for (const item of state.voices) {
      const id = typeof item === "string" ? item : String(item?.id ?? "");
      if (!id) continue;
      const label = typeof item === "string" ? item : String(item.label ?? item.name ?? id);
      options.push(el("option", { value: id }, label));
    }
    voiceList.replaceChildren(...options);
    voiceList.value = state.voices.length ? voice.value : "";
  }

  function voiceChosen() {
    if (!voiceList.value) return;
    voice.value = voiceList.value;
    state.voiceLabel = voiceList.selectedOptions[0]?.textContent ?? "";
  }

  function show(view) {
    state.view = view;
    state.edited = false;
    on.checked = view.enabled === true;
    provider.value = view.provider ?? "";
    providerChosen();
    voice.value = view.voice ?? "";
    state.voiceLabel = view.voiceLabel ?? "";
    if (view.voiceLabel && view.voice) {
      state.voices = [{ id: view.voice, label: view.voiceLabel }];
      fillVoices();
    }
    for (const [name, node] of [["instructions", instructions], ["baseUrl", baseUrl], ["model", model], ["resourceId", resourceId], ["appId", appId]]) {
      node.value = view[name] ?? "";
    }
    showKeyState();
  }

  // Settings another window changed: the switch and the key's state follow, what is typed here stays.
  function changed(view) {
    state.view = view;
    on.checked = view.enabled === true;
    showKeyState();
  }

  return { draft, fillProviders, providerChosen, fillVoices, voiceChosen, show, changed };
}

// ---- What the user does: the switch, saving, the test, asking the service for its voices ----------------

function voiceActions({ state, notify, fail, alert, clearMessages, act }, { on, provider, key, save: saveButton }, choice) {
  async function switched() {
    clearMessages();
    if (on.checked && !state.view?.provider) {
      on.checked = false;
      serviceNeeded();
      return;
    }
    try {
      choice.changed(await invoke("set_voice_enabled", { on: on.checked }));
    } catch (error) {
      on.checked = !on.checked;
      fail(error);
    }
  }

  async function save() {
    clearMessages();
    await act(async () => {
      let view = await invoke("save_voice", { voice: choice.draft() });
      if (key.value.trim()) view = await invoke("save_voice_key", { provider: provider.value, key: key.value });
      key.value = "";
      choice.show(view);
      notify(t("main.voice.saved"));
    });
  }

  async function test() {
    clearMessages();
    await act(async () => {
      await invoke("test_voice");
      notify(t("main.voice.testing"));
    });
  }

  async function getVoices() {
    clearMessages();
    const stored = state.view?.hasKey && provider.value === state.view.provider;
    if (!key.value.trim() && !stored) {
      alert(t("main.voice.needKey"));
      key.focus();
      return;
    }
    await act(async () => {
      let answer;
      try {
        answer = await invoke("list_voice_options", { voice: choice.draft(), key: key.value });
      } catch (error) {
        // The service's refusal of the key comes as its code.
        if (error === "auth") {
          alert(t("main.voice.keyRefused"));
          key.focus();
          return;
        }
        throw error;
      }
      state.voices = Array.isArray(answer?.voices) ? answer.voices : [];
      choice.fillVoices();
      if (typeof answer?.note === "string" && answer.note) notify(answer.note);
    });
  }

  // Says that a service must be chosen before the voice can speak, where the choice is made; or, when
  // one is chosen here but not saved yet, that it must be saved first, at Save.
  function serviceNeeded() {
    if (provider.value && provider.value !== state.view?.provider) {
      alert(t("main.voice.saveChosen", { service: provider.selectedOptions[0]?.textContent ?? provider.value }));
      saveButton.focus();
      return;
    }
    alert(t("main.voice.chooseService"));
    provider.focus();
  }

  return { switched, save, test, getVoices, serviceNeeded };
}
