// Routes by the URL's query to the window's page. The pet window (pet.js) and the Quimbly window
// (quimbly.js) have their own pages; until the other real pages exist, each other window shows its label,
// the live state it can read, and the events it hears.
import { connected, invoke, listen, windowLabel } from "./bridge.js";

const PAGES = {
  "": "quimbly",
  pet: "pet",
  bubble: "bubble",
  chat: "chat",
  clock: "clock",
  snipcard: "snipcard",
};

function pageOf(search) {
  const query = new URLSearchParams(search);
  if (query.has("snip")) return "snip";
  for (const key of query.keys()) if (key in PAGES) return PAGES[key];
  return PAGES[""];
}

const page = pageOf(window.location.search);
const $ = (id) => document.getElementById(id);

if (page === "pet") {
  // Nothing of the other pages shows in the pet's transparent window, not even while pet.js loads.
  document.documentElement.classList.add("pet");
  document.body.replaceChildren();
  import("./pet.js").then((pet) => pet.start()).catch((error) => console.error("pet page:", error));
} else if (page === "quimbly") {
  import("./quimbly.js")
    .then((main) => main.start($("page")))
    .catch((error) => {
      const alert = document.getElementById("error");
      if (alert) alert.textContent = String(error);
    });
} else {
  debugPage();
}

function debugPage() {
  $("page").dataset.window = page;
  $("title").textContent = `Quimbly · ${page}`;
  $("label").textContent = windowLabel || "(none)";

  const showError = (error) => {
    $("error").textContent = String(error);
  };

  function record(event, payload) {
    const item = document.createElement("li");
    item.className = "event";
    item.dataset.event = event;
    item.textContent = `${event}: ${JSON.stringify(payload)}`;
    $("events").append(item);
  }

  async function showState() {
    $("state").hidden = false;
    const settings = await invoke("get_settings");
    $("settings").textContent = JSON.stringify(settings, null, 2);
    $("settings").dataset.loaded = "true";
    try {
      const state = await invoke("get_state");
      const active = (state.pets ?? []).find((pet) => pet.id === settings.activeId);
      $("pet-name").textContent = active ? active.displayName : "(no active pet)";
      if (active) {
        $("pet-picture").src = await invoke("read_pet_thumbnail", { id: active.id });
        $("pet-picture").hidden = false;
      }
    } catch {
      $("pet-name").textContent = settings.activeId ?? "(no active pet)";
    }
  }

  const WATCHED = ["library-changed", "settings-error", "quimbly-release-check", "hello"];
  for (const event of WATCHED) listen(event, ({ payload }) => record(event, payload));

  connected().then(() => {
    document.body.dataset.connected = "true";
  });

  showState().catch(showError);
}
