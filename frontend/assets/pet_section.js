// The Quimbly window's pet library: every pet with its picture, its outfit and its flip, made active,
// renamed, exported or removed; a package imported; the sample pet added back once no pet is left. Under
// each pet, what it was taught and its saved actions (parts of their own); under the active one, its
// persona. Everything shown comes from the library snapshot the window holds.
import { ask } from "./asking.js";
import { fileDialog, invoke } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { t } from "./i18n.js";
import { personaEditor } from "./persona_editor.js";
import { savedActionsSection } from "./saved_actions_section.js";
import { teachingSection } from "./teaching_section.js";

export const petSection = {
  id: "pet",
  title: "main.pets.title",
  styles: "/assets/pet_section.css",
  mount: mountPetSection,
  events: {},
};

const thumbnails = new Map(); // pet id + fingerprint -> data URL

/**
 * Builds the section in `container` from the window's snapshot (`snapshot()`); `refresh()` draws it
 * again from the snapshot as it is then. `act(work)` runs what the user asked for, its failure shown as
 * the page's error; `readState()` reads the core's snapshot anew into the window's.
 */
function mountPetSection(container, { notify, fail, clearMessages, act, snapshot, readState }) {
  const pets = () => snapshot()?.pets ?? [];
  const settings = () => snapshot()?.settings ?? {};
  const shown = () => container.isConnected;
  const hooks = { notify, fail, clearMessages, act, snapshot, readState, pets, settings, draw: () => draw(), shown };

  function draw() {
    const list = pets();
    replaceContent(
      container,
      el("button", { id: "import-pet", onclick: () => act(() => importPet(notify)) }, t("main.pets.import")),
      list.length ? el("ul", { id: "pets" }, ...list.map((pet) => petItem(pet, hooks))) : noPets(hooks),
    );
  }

  draw();
  return { refresh: draw };
}

async function importPet(notify) {
  const path = await fileDialog({
    kind: "open_file",
    title: t("main.pets.importTitle"),
    filters: [{ name: t("main.pets.packages"), extensions: ["zip", "json"] }],
  });
  if (path === null) return;
  const result = await invoke("import_pet", { path });
  if (result.pet) notify(t(result.updated ? "main.pets.updated" : "main.pets.added", { name: result.pet.displayName }));
  else if (result.draft) notify(t("main.pets.draftArrived", { summary: result.draft.summary ?? "" }));
}

async function exportPet(pet, notify) {
  const path = await fileDialog({
    kind: "save_file",
    title: t("main.pets.exportTitle", { name: pet.displayName }),
    filters: [{ name: t("main.pets.packages"), extensions: ["zip"] }],
  });
  if (path === null) return;
  await invoke("export_pet", { id: pet.id, path });
  notify(t("main.pets.exported", { name: pet.displayName }));
}

// A name the core refuses keeps the dialog open with the refusal under the field, to be mended.
function renamePet(pet) {
  return ask({
    title: t("main.pets.renameTitle"),
    text: t("main.pets.renamePrompt", { name: pet.displayName }),
    confirm: t("main.pets.rename"),
    field: { value: pet.displayName },
    act: (name) => invoke("rename_pet", { id: pet.id, name }),
  });
}

async function removePet(pet) {
  const asked = { title: t("main.pets.title"), text: t("main.pets.removeConfirm", { name: pet.displayName }), confirm: t("main.pets.remove"), danger: true };
  if (!(await ask(asked))) return;
  await invoke("remove_pet", { id: pet.id });
}

async function makeActive(pet) {
  const current = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...current, activeId: pet.id } });
}

function thumbnailOf(pet, image) {
  const key = `${pet.id}:${pet.fingerprint}:${pet.spritesheetPath}`;
  const known = thumbnails.get(key);
  if (known) {
    image.src = known;
    image.dataset.loaded = "true";
    return;
  }
  loadThumbnail(pet, key, image);
}

async function loadThumbnail(pet, key, image) {
  try {
    const url = await invoke("read_pet_thumbnail", { id: pet.id });
    thumbnails.set(key, url);
    image.src = url;
    image.dataset.loaded = "true";
  } catch {
    image.hidden = true;
  }
}

function outfitChooser(pet, { act, settings }) {
  const outfits = pet.wardrobe?.outfits ?? [];
  if (!outfits.length) return null;
  const chosen = settings().petWardrobePreferences?.[pet.id]?.outfit ?? "auto";
  const select = el(
    "select",
    { className: "outfit", onchange: () => act(() => wear(pet, select.value, settings)) },
    el("option", { value: "auto" }, t("main.pets.outfitAuto")),
    el("option", { value: "default" }, t("main.pets.outfitDefault")),
    ...outfits.map((outfit) => el("option", { value: outfit.id }, outfit.displayName)),
  );
  select.value = chosen;
  return el("label", {}, `${t("main.pets.outfit")} `, select);
}

async function wear(pet, outfit, settings) {
  const preference = { ...(settings().petWardrobePreferences?.[pet.id] ?? {}), outfit };
  await invoke("set_pet_wardrobe_pref", { petId: pet.id, preference });
}

// The active pet's persona editor, kept while that pet stays active so that a redrawn list keeps what
// the user is typing: {petId, element}.
let persona = null;
function personaOf(pet, { notify, fail, clearMessages }) {
  if (persona?.petId !== pet.id) {
    persona = { petId: pet.id, element: personaEditor({ notify, fail, clearMessages }) };
  }
  return persona.element;
}

function petItem(pet, hooks) {
  const { notify, clearMessages, act, snapshot, settings } = hooks;
  const active = settings().activeId === pet.id;
  const image = el("img", { className: "thumb", width: 96, height: 104, alt: t("main.pets.thumbnail", { name: pet.displayName }) });
  thumbnailOf(pet, image);
  const flip = el("input", {
    type: "checkbox",
    className: "flip",
    checked: settings().petHorizontalFlip?.[pet.id] === true,
    onchange: () => act(() => invoke("set_pet_flip", { petId: pet.id, flipped: flip.checked })),
  });
  return el(
    "li",
    { className: active ? "pet active" : "pet", dataset: { petId: pet.id } },
    image,
    el(
      "div",
      { className: "about" },
      el("h3", { className: "name" }, pet.displayName),
      pet.description ? el("p", { className: "description" }, pet.description) : null,
      active
        ? el("span", { className: "badge" }, t("main.pets.active"))
        : el("button", { className: "make-active", onclick: () => act(() => makeActive(pet)) }, t("main.pets.makeActive")),
      outfitChooser(pet, hooks),
      el("label", {}, flip, ` ${t("main.pets.flip")}`),
      el(
        "div",
        { className: "actions" },
        el("button", { className: "rename", onclick: () => act(() => renamePet(pet)) }, t("main.pets.rename")),
        el("button", { className: "export", onclick: () => act(() => exportPet(pet, notify)) }, t("main.pets.export")),
        el("button", { className: "remove", onclick: () => act(() => removePet(pet)) }, t("main.pets.remove")),
      ),
      teachingSection(pet, { drafts: snapshot()?.drafts, custom: snapshot()?.custom?.[pet.id], notify, clearMessages }),
      savedActionsSection(pet, { notify, clearMessages }),
      active ? personaOf(pet, hooks) : null,
    ),
  );
}

// With no pet left, the sample pet that came with Quimbly can be added back.
function noPets(hooks) {
  return el(
    "div",
    { className: "no-pets" },
    el("p", { className: "empty" }, t("main.pets.emptyExample")),
    el("button", { type: "button", id: "add-example", onclick: () => hooks.act(() => addExample(hooks)) }, t("main.pets.addExample")),
  );
}

async function addExample({ notify, readState, pets, settings, draw, shown }) {
  await invoke("import_example");
  // The pet went out of sight with the last pet removed; the one added back is meant to be seen.
  const current = await invoke("get_settings");
  if (!current.visible) await invoke("save_settings", { settings: { ...current, visible: true } });
  // The core tells the open window of the change; a page not told (it is not open) reads it itself.
  await readState();
  const active = pets().find((pet) => pet.id === settings().activeId);
  notify(t("main.pets.exampleBack", { name: active?.displayName ?? "" }));
  if (shown()) draw();
}
