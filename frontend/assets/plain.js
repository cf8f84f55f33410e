// The plain page of the windows without a page of their own yet (clock, snipcard): the
// window's label, the live state it can read (the active pet and the settings) and the events it hears.
import { connected, invoke, listen, windowLabel } from "./bridge.js";
import { el, messageLines } from "./dom.js";
import { loadTexts, t } from "./i18n.js";

const WATCHED = ["library-changed", "settings-error", "quimbly-release-check", "hello"];
const $ = (id) => document.getElementById(id);
const messages = messageLines(null, $("error"));

function showError(error) {
  messages.fail(t("main.error", { error: String(error) }));
}

function record(event, payload) {
  $("events").append(el("li", { className: "event", dataset: { event } }, `${event}: ${JSON.stringify(payload)}`));
}

async function showPet(activeId) {
  let active = null;
  try {
    const state = await invoke("get_state");
    active = (state.pets ?? []).find((pet) => pet.id === activeId) ?? null;
  } catch {
    $("pet-name").textContent = activeId ?? t("plain.noActivePet");
    return;
  }
  $("pet-name").textContent = active ? active.displayName : t("plain.noActivePet");
  if (!active) return;
  $("pet-picture").src = await invoke("read_pet_thumbnail", { id: active.id });
  $("pet-picture").hidden = false;
}

async function showState() {
  $("state").hidden = false;
  const settings = await invoke("get_settings");
  $("settings").textContent = JSON.stringify(settings, null, 2);
  $("settings").dataset.loaded = "true";
  await showPet(settings.activeId);
}

async function start() {
  await loadTexts().catch(showError);
  document.title = t("app.name");
  $("page").dataset.window = windowLabel;
  $("title").textContent = t("app.name");
  $("label").textContent = windowLabel || t("plain.noWindow");
  $("pet-heading").textContent = t("plain.activePet");
  $("settings-heading").textContent = t("plain.settings");
  $("events-heading").textContent = t("plain.events");
  for (const event of WATCHED) listen(event, ({ payload }) => record(event, payload));
  connected().then(() => {
    document.body.dataset.connected = "true";
  });
  await showState();
}

start().catch(showError);
