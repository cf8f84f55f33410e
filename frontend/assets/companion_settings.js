// The companion settings page of the Quimbly window: the whole companion settings record in one form,
// saved with `save_companion` together with the keys newly typed for the backup models and the web
// search service. The main model is only shown, once one is set up (tested and put in use, or the
// companion on with it): it is set up and tested in the model set-up, and the core keeps it whatever
// this page sends.
//
// Keys are password fields, never filled from the core (it never sends one) and emptied after every
// save; an empty key field means "no new key". A refused save says why beside Save, where the user is,
// and again beside the field it is about when it is about one (the page is long: that field may be far
// above). The user is at Save meanwhile: the view is scrolled by as much as those messages, coming or
// going above it, move it, so Save stays under the pointer. A save takes the messages of the action
// before away; while it waits on the keychain for more than a moment, its status says so. The web
// search's fields show only while a service is chosen, its address only for the service that uses one.
import { invoke, listen } from "./bridge.js";
import { el } from "./dom.js";
import { languageName, languages, t } from "./i18n.js";
import { watchKeychain } from "./keychain.js";
import { shortcutRecorder } from "./shortcut_recorder.js";

const SWITCHES = ["enabled", "reminders", "memory", "vision", "translation", "copyTwice", "followSearch"];
const SHORTCUTS = [
  "panelShortcut",
  "chatShortcut",
  "clipboardShortcut",
  "translationShortcut",
  "visionShortcut",
  "chatSnipShortcut",
];
// The shortcuts that may be left empty.
const OPTIONAL_SHORTCUTS = ["chatShortcut", "chatSnipShortcut"];
// The core's refusal of a shortcut text, by the field it is about.
const SHORTCUT_ERRORS = {
  "host.chatKeyBad": "chatShortcut",
  "host.panelKeyBad": "panelShortcut",
  "host.snipKeyBad": "visionShortcut",
  "host.translateKeyBad": "translationShortcut",
  "clip.badKey": "clipboardShortcut",
  "host.keysSame": "shortcuts",
};
// The field of each shortcut action the core names when another program holds its keys.
const HELD_FIELDS = {
  chat: "chatShortcut",
  panel: "panelShortcut",
  "panel-off": "panelShortcut",
  vision: "visionShortcut",
  "chat-snip": "chatSnipShortcut",
  translate: "translationShortcut",
  clipboard: "clipboardShortcut",
};
const PROVIDERS = ["brave", "tavily", "glm", "bocha", "searxng"];
const MAX_BACKUPS = 2;
const ADDRESS_ERRORS = ["host.fullAddress", "host.addressParts", "host.needHttps", "host.addressBad"];
const MAIN_MODEL_ERRORS = [
  "host.mainKeyInSetup",
  "host.keyThenTest",
  "host.unknownService",
  "host.protocolUnknown",
  "host.contextRange",
];

const EMPTY_BACKUP = { service: "", baseUrl: "", model: "", canSee: false, credentialRef: "" };

/**
 * Shows the companion settings in `container`. `clearMessages` takes the page's notice and error away.
 * Returns a function that stops listening to the core.
 */
export function mountCompanionSettings(container, { clearMessages }) {
  const state = { record: null, saving: false, held: [] };
  const form = el("form", { id: "companion-settings", noValidate: true });
  container.replaceChildren(el("p", { className: "loading" }, t("companion.loading")));

  const field = (name) => form.querySelector(`[data-field="${name}"]`);
  const errorOf = (name) => form.querySelector(`.field-error[data-for="${name}"]`);

  function showAt(name, text) {
    errorOf("save").textContent = text;
    const beside = errorOf(name);
    if (beside) beside.textContent = text;
    field(name)?.setAttribute("aria-invalid", "true");
  }

  const { backupsFromForm, recordFromForm } = formReading(form, state);
  const { checkbox, number, backupBlock, searchBlock, shortcutsBlock, translationSelect, languageSelect } = formFields(state, changeBackups);

  function changeBackups(change) {
    const backups = backupsFromForm().map((backup) => backup.entry);
    change(backups);
    state.record = { ...recordFromForm().settings, fallbacks: backups };
    build();
  }

  const savingText = () => t(keychain.waiting() ? "keychain.waiting" : "companion.saving");
  const keychain = watchKeychain(() => {
    if (state.saving) form.querySelector("#companion-status").textContent = savingText();
  });

  async function save(event) {
    event.preventDefault();
    if (state.saving) return;
    keepingSave(form, () => {
      clearMessages();
      clearErrors(form);
    });
    const { args } = recordFromForm();
    state.saving = true;
    form.dataset.state = "saving";
    form.querySelector("#companion-status").textContent = savingText();
    try {
      state.record = await invoke("save_companion", args);
      build();
      form.dataset.state = "saved";
      form.querySelector("#companion-status").textContent = t("companion.saved");
    } catch (error) {
      const where = fieldOf(String(error), args);
      form.dataset.state = "refused";
      form.querySelector("#companion-status").textContent = "";
      keepingSave(form, () => showAt(where.name, where.text));
    } finally {
      state.saving = false;
    }
  }

  function addBackupButton() {
    const add = () => changeBackups((list) => list.push({ ...EMPTY_BACKUP }));
    return el("button", { type: "button", id: "add-backup", onclick: add }, t("companion.addBackup"));
  }

  function build() {
    // A shortcut being recorded ends first: it gives the desktop's shortcuts back.
    for (const keys of form.querySelectorAll(".shortcut .keys")) keys.blur();
    const record = state.record;
    const backups = record.fallbacks.map(backupBlock);
    form.replaceChildren(
      el("h3", {}, t("companion.title")),
      checkbox("enabled"),
      el(
        "section",
        { className: "main-model" },
        el("h4", {}, t("companion.mainModel")),
        ...mainModel(record),
        el("p", { className: "field-error", role: "alert", dataset: { for: "mainModel" } }),
      ),
      el(
        "section",
        { className: "backups" },
        el("h4", {}, t("companion.backupsTitle")),
        ...backups,
        record.fallbacks.length < MAX_BACKUPS ? addBackupButton() : null,
        el("p", { className: "field-error", role: "alert", dataset: { for: "backups" } }),
      ),
      searchBlock(),
      number("dailyLimit"),
      ...["reminders", "memory", "vision", "translation", "copyTwice"].map(checkbox),
      shortcutsBlock(),
      translationSelect(),
      row("personality", t("companion.personality"), el("textarea", { value: record.personality, rows: 3 })),
      languageSelect(),
      el("button", { type: "submit", id: "save-companion" }, t("companion.save")),
      el("p", { className: "field-error", role: "alert", dataset: { for: "save" } }),
      el("p", { id: "companion-status", role: "status" }),
    );
    showSearchFields(form);
  }

  form.addEventListener("submit", save);
  form.addEventListener("change", (event) => {
    if (event.target.dataset.field === "search.provider") showSearchFields(form);
  });

  // Under each shortcut whose keys another program holds, which keys they are; the core tries them again.
  function showHeld() {
    for (const line of form.querySelectorAll(".held[data-held-for]")) {
      const held = state.held.find((entry) => HELD_FIELDS[entry?.action] === line.dataset.heldFor);
      line.textContent = held ? t("companion.shortcutHeld", { keys: String(held.keys) }) : "";
      line.hidden = !held;
    }
  }

  function heldChanged({ payload }) {
    state.held = Array.isArray(payload) ? payload : [];
    showHeld();
  }

  // Settings saved elsewhere (another window, the companion itself) replace the form's, unless a save
  // of this form is on its way.
  function settingsChanged({ payload }) {
    if (state.saving || !payload) return;
    state.record = payload;
    build();
  }

  async function load() {
    try {
      const [record, held] = await Promise.all([invoke("companion_settings"), invoke("shortcuts_held").catch(() => [])]);
      state.record = record;
      state.held = Array.isArray(held) ? held : [];
      build();
      container.replaceChildren(form);
      form.dataset.state = "ready";
    } catch (error) {
      container.replaceChildren(el("p", { className: "field-error", role: "alert" }, String(error)));
    }
  }

  const stopSettings = listen("companion-settings", settingsChanged);
  const stopHeld = listen("shortcuts-held", heldChanged);
  load();
  return () => {
    stopSettings();
    stopHeld();
    keychain.stop();
  };
}

// ---- The form's fields -----------------------------------------------------------------------------

function row(name, label, input) {
  input.dataset.field = name;
  input.id = `companion-${name}`;
  return el(
    "div",
    { className: "field" },
    el("label", { htmlFor: input.id }, label),
    input,
    el("p", { className: "field-error", role: "alert", dataset: { for: name } }),
  );
}

function keyInput(name, label) {
  return row(name, label, el("input", { type: "password", autocomplete: "off", value: "", placeholder: t("companion.keyKept") }));
}

// The main model once one is set up; before that, where to set one up.
function mainModel(record) {
  if (record.modelVerified !== true && record.enabled !== true) {
    return [el("p", { id: "companion-main-model", dataset: { setUp: "false" } }, t("companion.noMainModel"))];
  }
  return [
    el("p", { id: "companion-main-model", dataset: { setUp: "true" } }, t("companion.mainModelIs", { service: record.service, model: record.model })),
    el("p", { className: "hint" }, t("companion.mainModelHint")),
  ];
}

// The fields drawn from the settings record `state.record`; `changeBackups(change)` adds or removes a backup.
function formFields(state, changeBackups) {
  function checkbox(name) {
    const input = el("input", { type: "checkbox", checked: state.record[name] === true });
    return row(name, t(`companion.${name}`), input);
  }

  function number(name) {
    return row(name, t(`companion.${name}`), el("input", { type: "number", min: 0, step: 1, value: state.record[name] }));
  }

  function backupBlock(backup, index) {
    const n = index + 1;
    const prefix = `backup${n}`;
    return el(
      "fieldset",
      { className: "backup", dataset: { backup: String(n) } },
      el("legend", {}, t("companion.backupTitle", { n })),
      row(`${prefix}.service`, t("companion.service"), el("input", { type: "text", value: backup.service })),
      row(`${prefix}.baseUrl`, t("companion.baseUrl"), el("input", { type: "url", value: backup.baseUrl })),
      row(`${prefix}.model`, t("companion.model"), el("input", { type: "text", value: backup.model })),
      row(`${prefix}.canSee`, t("companion.canSee"), el("input", { type: "checkbox", checked: backup.canSee === true })),
      keyInput(`${prefix}.key`, t("companion.key")),
      el(
        "button",
        { type: "button", className: "remove-backup", onclick: () => changeBackups((list) => list.splice(index, 1)) },
        t("companion.removeBackup"),
      ),
    );
  }

  function searchBlock() {
    const search = state.record.search;
    const provider = el(
      "select",
      {},
      el("option", { value: "" }, t("companion.searchNone")),
      ...PROVIDERS.map((id) => el("option", { value: id }, t(`companion.provider.${id}`))),
    );
    provider.value = search?.provider ?? "";
    return el(
      "fieldset",
      { className: "search" },
      el("legend", {}, t("companion.searchTitle")),
      row("search.provider", t("companion.searchProvider"), provider),
      row("search.baseUrl", t("companion.searchAddress"), el("input", { type: "url", value: search?.baseUrl ?? "" })),
      keyInput("search.key", t("companion.searchKey")),
      checkbox("followSearch"),
      number("searchDailyLimit"),
    );
  }

  function shortcut(name) {
    const label = t(`companion.${name}`);
    const field = row(name, label, shortcutRecorder({ value: state.record[name], optional: OPTIONAL_SHORTCUTS.includes(name), label }));
    const held = state.held.find((entry) => HELD_FIELDS[entry?.action] === name);
    field.append(
      el(
        "p",
        { className: "hint held", role: "status", hidden: !held, dataset: { heldFor: name } },
        held ? t("companion.shortcutHeld", { keys: String(held.keys) }) : "",
      ),
    );
    return field;
  }

  function shortcutsBlock() {
    return el(
      "fieldset",
      { className: "shortcuts" },
      el("legend", {}, t("companion.shortcutsTitle")),
      el("p", { className: "hint" }, t("companion.shortcut.hint")),
      ...SHORTCUTS.map(shortcut),
      el("p", { className: "field-error", role: "alert", dataset: { for: "shortcuts" } }),
    );
  }

  // The language translations go into: chosen for each text ("auto"), or one of the languages the
  // program packs, shown by its own name and kept by the name a model reads. A text set some other way
  // stays offered as it is.
  function translationSelect() {
    const current = state.record.translationTarget ?? "auto";
    const options = [el("option", { value: "auto" }, t("companion.translationAuto"))];
    for (const id of languages()) {
      const name = languageName(id);
      if (name) options.push(el("option", { value: name }, t(`companion.language.${id}`)));
    }
    if (!options.some((option) => option.value === current)) options.push(el("option", { value: current }, current));
    const select = el("select", {}, ...options);
    select.value = current;
    return row("translationTarget", t("companion.translationTarget"), select);
  }

  // "system", then the languages the program packs.
  function languageSelect() {
    const ids = ["system", ...languages()];
    const select = el("select", {}, ...ids.map((id) => el("option", { value: id }, t(`companion.language.${id}`))));
    select.value = state.record.language;
    return row("language", t("companion.languageLabel"), select);
  }

  return { checkbox, number, backupBlock, searchBlock, shortcutsBlock, translationSelect, languageSelect };
}

// ---- What the form holds, as the core takes it -----------------------------------------------------

function formReading(form, state) {
  const field = (name) => form.querySelector(`[data-field="${name}"]`);

  // The backups as the form shows them now, keys typed included.
  function backupsFromForm() {
    return [...form.querySelectorAll("fieldset.backup")].map((block) => {
      const prefix = `backup${block.dataset.backup}`;
      const old = state.record.fallbacks[Number(block.dataset.backup) - 1] ?? {};
      return {
        entry: {
          service: field(`${prefix}.service`).value.trim(),
          baseUrl: field(`${prefix}.baseUrl`).value.trim(),
          model: field(`${prefix}.model`).value,
          canSee: field(`${prefix}.canSee`).checked,
          credentialRef: old.credentialRef ?? "",
        },
        key: field(`${prefix}.key`).value,
      };
    });
  }

  function recordFromForm() {
    const record = structuredClone(state.record);
    for (const name of SWITCHES) record[name] = field(name).checked;
    for (const name of SHORTCUTS) record[name] = field(name).value;
    for (const name of ["searchDailyLimit", "dailyLimit"]) record[name] = Number(field(name).value);
    record.translationTarget = field("translationTarget").value;
    record.personality = field("personality").value;
    record.language = field("language").value;
    const backups = backupsFromForm();
    record.fallbacks = backups.map((backup) => backup.entry);
    const provider = field("search.provider").value;
    if (provider === "") {
      record.search = null;
    } else {
      const same = state.record.search?.provider === provider;
      record.search = {
        credentialRef: same ? state.record.search.credentialRef : "",
        provider,
        baseUrl: provider === "searxng" ? field("search.baseUrl").value.trim() : "",
      };
    }
    const args = { settings: record };
    const typed = backups.map((backup) => (backup.key === "" ? null : backup.key));
    if (typed.some((key) => key !== null)) args.fallbackKeys = typed;
    const searchKey = field("search.key").value;
    if (provider !== "" && searchKey !== "") args.searchKey = searchKey;
    return { settings: record, args };
  }

  return { backupsFromForm, recordFromForm };
}

// Where a refused save's message belongs, by the message's key.
function fieldOf(error, args) {
  const coded = /^backup:(\d+):(.+)$/.exec(error);
  if (coded) return { name: `backup${coded[1]}.key`, text: t("companion.keyFailed", { reason: t(`error.${coded[2]}`) }) };
  const search = /^search:(.+)$/.exec(error);
  if (search) return { name: "search.key", text: t("companion.keyFailed", { reason: t(`error.${search[1]}`) }) };
  const is = (key) => error === t(key);
  const backups = args.settings.fallbacks;
  if (is("host.backupName")) {
    const n = backups.findIndex((backup) => backup.model.trim() === "") + 1;
    return { name: n > 0 ? `backup${n}.model` : "backups", text: error };
  }
  if (is("host.backupLimits")) return { name: "dailyLimit", text: error };
  if (is("host.backupKeysMismatch")) return { name: "backups", text: error };
  if (is("host.searchUnknown")) return { name: "search.provider", text: error };
  if (is("host.languageUnknown")) return { name: "language", text: error };
  if (is("host.validKey")) {
    const n = (args.fallbackKeys ?? []).findIndex((key) => key !== null) + 1;
    return { name: n > 0 ? `backup${n}.key` : "search.key", text: error };
  }
  if (ADDRESS_ERRORS.some(is)) {
    const n = backups.findIndex((backup) => !plausibleAddress(backup.baseUrl)) + 1;
    if (n > 0) return { name: `backup${n}.baseUrl`, text: error };
    if (args.settings.search?.provider === "searxng") return { name: "search.baseUrl", text: error };
  }
  if (MAIN_MODEL_ERRORS.some(is)) return { name: "mainModel", text: error };
  const refusal = Object.keys(SHORTCUT_ERRORS).find(is);
  if (refusal) return { name: SHORTCUT_ERRORS[refusal], text: error };
  return { name: "save", text: error };
}

// Takes the refusals shown in `form` away.
function clearErrors(form) {
  for (const node of form.querySelectorAll(".field-error")) node.textContent = "";
  for (const node of form.querySelectorAll("[aria-invalid=true]")) node.removeAttribute("aria-invalid");
}

// Runs `change` (messages shown or taken away in `form`) and scrolls the view by as much as it moved Save.
function keepingSave(form, change) {
  const top = () => form.querySelector("#save-companion")?.getBoundingClientRect().top;
  const before = top();
  change();
  const after = top();
  if (before !== undefined && after !== undefined && after !== before) scrollerOf(form).scrollBy(0, after - before);
}

// The element that scrolls `node` into view: its nearest ancestor that scrolls, else the page.
function scrollerOf(node) {
  for (let at = node.parentElement; at; at = at.parentElement) {
    const { overflowY } = getComputedStyle(at);
    if ((overflowY === "auto" || overflowY === "scroll") && at.scrollHeight > at.clientHeight) return at;
  }
  return document.scrollingElement;
}

// The web search's fields follow the service chosen: none of them without one, the address only for
// SearXNG, which the user runs somewhere of their own (the others' addresses are fixed).
function showSearchFields(form) {
  const provider = form.querySelector('[data-field="search.provider"]').value;
  const shown = { "search.baseUrl": provider === "searxng", "search.key": provider !== "", followSearch: provider !== "", searchDailyLimit: provider !== "" };
  for (const [name, show] of Object.entries(shown)) form.querySelector(`[data-field="${name}"]`).closest(".field").hidden = !show;
}


// Whether an address could pass the core's check: an https address, or http to this computer.
function plausibleAddress(text) {
  try {
    const url = new URL(text);
    if (url.username || url.password || url.search || url.hash) return false;
    if (url.protocol === "https:") return url.hostname !== "";
    return url.protocol === "http:" && ["localhost", "127.0.0.1", "[::1]"].includes(url.hostname);
  } catch {
    return false;
  }
}
