// The model set-up section of the Quimbly window: choose a model service, enter its key (a password
// field, never shown again), list the service's models, test the connection and put it in use.
//
// The core owns everything: the page shows the core's view of one draft (its key state and revision)
// and sends the draft and revision back with each step. Keys go to the core once, when saved, and are
// never read back. Errors arrive either as texts the core already put in the user's language, or as
// short codes ("auth", "timeout", "missingKey", ...) which the page words itself.
//
// Each step the user starts clears the page's messages of the step before; while a step waits on the
// keychain for more than a moment, its progress says so.
import { ask } from "./asking.js";
import { invoke, readPacked } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { t } from "./i18n.js";
import { watchKeychain } from "./keychain.js";

const PROTOCOLS = ["openai-responses", "openai-completions", "anthropic-messages", "google-generative-ai"];
const CODES = ["missingKey", "auth", "network", "timeout", "crash", "disabled", "brainError"];

// The ids of the services the program packs in its catalogue, in the catalogue's order.
async function catalogueServices() {
  return Object.keys(await readPacked("companion/services.json"));
}

function reason(error) {
  const text = String(error);
  if (CODES.includes(text)) return t(`modelSetup.error.${text}`);
  if (/^[A-Za-z0-9_]+$/.test(text)) return t("modelSetup.error.other", { code: text });
  return text;
}

function field(id, label, input) {
  return el("label", { className: "field", htmlFor: id }, el("span", {}, label), input);
}

export const modelSection = {
  id: "model",
  title: null, // the set-up heads itself
  styles: "/assets/model_setup.css",
  // Built once and shown again as it is: it keeps its own state (a test may be running).
  mount(container, hooks) {
    container.append(modelSetupSection(hooks));
    return {};
  },
  events: {},
};

/**
 * Builds the section. `notify` shows a notice on the page, `fail` an error of the page's, `clearMessages`
 * takes the page's notice and error away. Returns the section's element; it fills itself from the core.
 */
function modelSetupSection({ notify, fail, clearMessages }) {
  const state = {
    services: [], // the catalogue's service ids
    view: null, // the core's view: {active, canClear, draft, hasKey, revision}
    models: [],
    listed: false, // the service's models were asked for and the answer is in `models`
    ticket: null,
    tested: null,
    busy: "", // what runs: "test", "models", "key", "use", "view"
    error: "",
  };
  const root = el("section", { id: "model-setup" });

  // The draft as the form holds it: the seven fields the core reads.
  function draftOfForm() {
    const value = (id) => root.querySelector(`#${id}`)?.value ?? "";
    const draft = state.view.draft;
    return {
      service: draft.service,
      baseUrl: value("model-address"),
      model: value("model-name"),
      visionModel: value("model-vision"),
      canSee: root.querySelector("#model-can-see")?.checked === true,
      contextWindow: Number.parseInt(value("model-context"), 10) || 0,
      protocol: draft.service === "custom" ? value("model-protocol") : draft.protocol,
    };
  }

  const keychain = watchKeychain(() => {
    if (state.busy) render();
  });

  // Runs one step with its progress shown; the form stays as the user left it. A step the user
  // started takes the messages of the one before away.
  async function step(kind, work, { byUser = true } = {}) {
    if (byUser) clearMessages();
    if (state.view) state.view = { ...state.view, draft: draftOfForm() };
    state.busy = kind;
    state.error = "";
    render();
    try {
      await work();
    } catch (error) {
      state.error = t("modelSetup.failed", { reason: reason(error) });
    } finally {
      state.busy = "";
      render();
    }
  }

  const steps = modelSteps({ root, state, step, draftOfForm, notify, fail });
  const { render } = modelForm({ root, state, keychain, draftOfForm }, steps);

  render();
  step(
    "view",
    async () => {
      state.services = await catalogueServices();
      await steps.show({});
    },
    { byUser: false },
  );
  return root;
}

// ---- The steps -------------------------------------------------------------------------------------

function modelSteps({ root, state, step, draftOfForm, notify, fail }) {
  async function show(args) {
    state.view = await invoke("model_setup_view", args);
    state.models = [];
    state.listed = false;
    state.ticket = null;
    state.tested = null;
  }

  const chooseService = (service) => step("view", () => show({ service }));

  const saveKey = () => {
    // Taken out of the field before the form is drawn again; the field never shows it again.
    const key = root.querySelector("#model-key").value;
    return step("key", async () => {
      state.view = await invoke("model_setup_save_key", { draft: draftOfForm(), key });
      state.ticket = null;
      notify(t("modelSetup.keyStored"));
    });
  };

  const clearKey = async () => {
    const service = t(`modelSetup.service.${state.view.draft.service}`);
    const asked = { title: t("modelSetup.title"), text: t("modelSetup.clearConfirm", { service }), confirm: t("modelSetup.clearKey"), danger: true };
    if (!(await ask(asked))) return;
    step("key", async () => {
      state.view = await invoke("model_setup_clear_key", { draft: draftOfForm(), revision: state.view.revision });
      state.ticket = null;
      notify(t("modelSetup.keyCleared"));
    });
  };

  const listModels = () =>
    step("models", async () => {
      const answer = await invoke("model_setup_models", { draft: draftOfForm(), revision: state.view.revision });
      const list = Array.isArray(answer) ? answer : Array.isArray(answer?.models) ? answer.models : [];
      state.models = list
        .map((item) => (typeof item === "string" ? item : item?.id ?? item?.name ?? ""))
        .filter((name) => typeof name === "string" && name !== "");
      state.listed = true;
    });

  const test = () =>
    step("test", async () => {
      state.ticket = null;
      state.tested = null;
      const result = await invoke("model_setup_test", { draft: draftOfForm(), revision: state.view.revision });
      state.ticket = result.ticket;
      state.tested = result;
    });

  const use = () =>
    step("use", async () => {
      const ticket = state.ticket;
      state.ticket = null;
      const wasOn = (await invoke("companion_settings").catch(() => null))?.enabled !== false;
      const settings = await invoke("model_setup_use", { ticket });
      await show({});
      notify(t("modelSetup.nowUsing", { model: settings.model }));
      if (!wasOn && settings.enabled) greet();
    });

  // The companion just came on: the pet says its first hello in the bubble. Nobody waits for it; a
  // brain that is not running (yet or any more) is no news to the user.
  function greet() {
    invoke("greet_user").catch((error) => {
      if (String(error) !== "disabled") fail(error);
    });
  }

  return { show, chooseService, saveKey, clearKey, listModels, test, use };
}

// ---- The form --------------------------------------------------------------------------------------

function modelForm({ root, state, keychain, draftOfForm }, { chooseService, saveKey, clearKey, listModels, test, use }) {
  // A model of the listed ones goes into the form; a test passed before was for another model.
  function chooseModel(name) {
    root.querySelector("#model-name").value = name;
    state.view = { ...state.view, draft: draftOfForm() };
    state.ticket = null;
    state.tested = null;
    render();
  }

  function serviceSelect(draft, busy) {
    const select = el(
      "select",
      { id: "model-service", disabled: busy, onchange: () => chooseService(select.value) },
      ...state.services.map((id) => el("option", { value: id }, t(`modelSetup.service.${id}`))),
    );
    select.value = draft.service;
    return select;
  }

  // The API kind, chosen only for a custom service.
  function protocolField(draft, busy) {
    if (draft.service !== "custom") return null;
    const select = el("select", { id: "model-protocol", disabled: busy }, ...PROTOCOLS.map((id) => el("option", { value: id }, id)));
    select.value = PROTOCOLS.includes(draft.protocol) ? draft.protocol : PROTOCOLS[1];
    return field("model-protocol", t("modelSetup.protocol"), select);
  }

  function modelList(busy) {
    if (state.listed && !state.models.length) return el("p", { id: "model-list-empty", className: "empty" }, t("modelSetup.noModels"));
    if (!state.models.length) return null;
    const choice = (name) =>
      el("button", { type: "button", className: "model-choice", dataset: { model: name }, disabled: busy, onclick: () => chooseModel(name) }, name);
    return el("div", { id: "model-list" }, el("p", {}, t("modelSetup.modelsFound", { count: state.models.length })), ...state.models.map(choice));
  }

  function progressLine() {
    if (!state.busy) return null;
    const text = keychain.waiting() ? "keychain.waiting" : state.busy === "test" ? "modelSetup.testing" : "modelSetup.working";
    return el("p", { id: "model-progress", className: "progress", role: "status", "aria-busy": "true" }, t(text));
  }

  function passedLine() {
    const tested = state.tested;
    if (!tested) return null;
    const full = typeof tested.model === "string" && typeof tested.firstMs === "number";
    const text = full ? t("modelSetup.passed", { model: tested.model, ms: tested.firstMs }) : t("modelSetup.passedShort");
    return el("p", { id: "model-passed", className: "passed" }, text);
  }

  function render() {
    if (!state.view) {
      replaceContent(root, el("h2", {}, t("modelSetup.title")), el("p", { className: "status" }, t("modelSetup.loading")));
      return;
    }
    const { draft, hasKey, canClear, active } = state.view;
    const busy = state.busy !== "";
    replaceContent(
      root,
      el("h2", {}, t("modelSetup.title")),
      el("p", { className: "intro" }, t("modelSetup.intro")),
      active ? el("p", { id: "model-active", className: "badge" }, t("modelSetup.inUse")) : null,
      field("model-service", t("modelSetup.service"), serviceSelect(draft, busy)),
      field("model-address", t("modelSetup.address"), el("input", { id: "model-address", type: "url", value: draft.baseUrl, disabled: busy })),
      field("model-name", t("modelSetup.model"), el("input", { id: "model-name", value: draft.model, disabled: busy })),
      field("model-vision", t("modelSetup.visionModel"), el("input", { id: "model-vision", value: draft.visionModel, disabled: busy })),
      el("label", {}, el("input", { id: "model-can-see", type: "checkbox", checked: draft.canSee, disabled: busy }), ` ${t("modelSetup.canSee")}`),
      field(
        "model-context",
        t("modelSetup.context"),
        el("input", { id: "model-context", type: "number", min: 256, max: 16000000, value: String(draft.contextWindow), disabled: busy }),
      ),
      protocolField(draft, busy),
      el("p", { id: "model-key-state", dataset: { hasKey: String(hasKey) } }, t(hasKey ? "modelSetup.keySaved" : "modelSetup.noKey")),
      field(
        "model-key",
        t("modelSetup.key"),
        el("input", { id: "model-key", type: "password", autocomplete: "off", spellcheck: false, placeholder: t("modelSetup.keyPlaceholder"), disabled: busy }),
      ),
      el(
        "div",
        { className: "actions" },
        el("button", { id: "model-save-key", type: "button", disabled: busy, onclick: saveKey }, t("modelSetup.saveKey")),
        canClear ? el("button", { id: "model-clear-key", type: "button", disabled: busy, onclick: clearKey }, t("modelSetup.clearKey")) : null,
        el("button", { id: "model-list-models", type: "button", disabled: busy, onclick: listModels }, t("modelSetup.listModels")),
        el("button", { id: "model-test", type: "button", disabled: busy, onclick: test }, t("modelSetup.test")),
        state.ticket ? el("button", { id: "model-use", type: "button", disabled: busy, onclick: use }, t("modelSetup.use")) : null,
      ),
      modelList(busy),
      progressLine(),
      passedLine(),
      state.error ? el("p", { id: "model-error", className: "error", role: "alert" }, state.error) : null,
    );
    root.dataset.busy = state.busy;
  }


  return { render };
}
