// The speech bubble's translation cards: the text the user selected (mode "translate"), the box where
// they type it instead ("translate-input"), and the selection's own errors.
//
// A "translate" payload carries the text as it was read ("source"), its read's "generation" (a payload
// with the generation already handled is a repeat and is ignored) and the application it came from
// ("target", a process id; 0 for none). The card asks the brain for the translation
// (`translate_selection` with a token of its own; Stop cancels it through `cancel_chat`) and then offers
// to copy it (`copy_translation`) and, when the text came from an application, to put it in place of
// the selection (`replace_with_translation`); when that fails the translation is copied instead and the
// card says so. The typing box sends with Enter, and takes the clipboard's text on request
// (`read_clipboard_text`).
import { invoke } from "./bridge.js";
import { el, replaceContent } from "./dom.js";
import { t } from "./i18n.js";

let handled = null; // the generation of the last "translate" payload drawn
let current = null; // the translation under way or shown: {token, source, target}
let tokens = 0;

// `card` is what the bubble lends: show(mode, nodes, {focus, closable}), resized(), close(),
// errorText(reason), report(error).
export function translateCards(card) {
  return {
    translate: (payload) => {
      const generation = payload?.generation ?? null;
      if (generation !== null && generation === handled) return;
      handled = generation;
      translate(card, String(payload?.source ?? ""), Number.isInteger(payload?.target) ? payload.target : 0);
    },
    input: () => typingBox(card),
    // The selection's errors, with the way out each has: the retry, the desktop's accessibility
    // settings, or the program's own switch.
    errorAction: (reason) => {
      const ways = {
        clipboard: ["translate.retry", () => invoke("retry_selection")],
        permission: ["translate.openAccess", () => invoke("selection_preferences")],
        permissionOff: ["translate.openSwitch", () => invoke("open_quimbly")],
      };
      const way = ways[reason];
      if (!way) return null;
      return el("div", { className: "actions" },
        el("button", { type: "button", className: "primary", onclick: () => way[1]().catch(card.report) }, t(way[0])));
    },
  };
}

function translate(card, source, target) {
  tokens += 1;
  const asked = { token: `translate-${Date.now()}-${tokens}`, source, target };
  current = asked;
  const status = el("p", { className: "message muted spinner", role: "status" }, t("bubble.translating"));
  const stop = el("button", { type: "button", className: "stop", onclick: () => stopTranslation(asked, stop) }, t("bubble.stop"));
  const actions = el("div", { className: "actions" }, stop);
  card.show("translate", [el("p", { className: "quote source" }, source), status, actions]);
  invoke("translate_selection", { text: source, token: asked.token, action: "translate" }).then(
    (result) => current === asked && showResult(card, asked, result),
    (error) => current === asked && showFailure(card, status, actions, error),
  );
}

function stopTranslation(asked, button) {
  button.disabled = true;
  invoke("cancel_chat", { token: asked.token }).catch(() => (button.disabled = false));
}

function showFailure(card, status, actions, error) {
  status.className = "message error";
  status.setAttribute("role", "alert");
  status.textContent = card.errorText(String(error));
  replaceContent(actions);
  card.resized();
}

function showResult(card, asked, result) {
  const text = typeof result?.text === "string" ? result.text : "";
  const note = el("p", { className: "message muted note", role: "status" });
  const copy = el("button", { type: "button", className: "copy", onclick: () => copyTranslation(card, text, note) }, t("translate.copy"));
  const replace = asked.target > 0
    ? el("button", { type: "button", className: "primary replace", onclick: () => replaceSelection(card, asked, text, note) }, t("translate.replace"))
    : null;
  card.show("translate", [
    el("p", { className: "quote source" }, asked.source),
    el("p", { className: "answer translation" }, text),
    note,
    el("div", { className: "actions" }, copy, replace),
  ], { focus: replace ?? copy });
}

async function copyTranslation(card, text, note) {
  try {
    await invoke("copy_translation", { text });
    note.className = "message muted note";
    note.textContent = t("translate.copied");
  } catch (error) {
    note.className = "message error note";
    note.textContent = String(error);
  }
  card.resized();
}

async function replaceSelection(card, asked, text, note) {
  for (const button of document.querySelectorAll(".actions button")) button.disabled = true;
  try {
    await invoke("replace_with_translation", { text, target: asked.target });
    card.close();
    return;
  } catch (error) {
    card.report(error);
  }
  try {
    await invoke("copy_translation", { text });
    note.className = "message muted note";
    note.textContent = t("translate.copiedInstead");
  } catch (error) {
    note.className = "message error note";
    note.textContent = String(error);
  }
  for (const button of document.querySelectorAll(".actions button")) button.disabled = false;
  card.resized();
}

function typingBox(card) {
  current = null;
  const textarea = el("textarea", { rows: 2, placeholder: t("bubble.translatePlaceholder"), "aria-label": t("bubble.translatePlaceholder") });
  const go = el("button", { type: "button", className: "primary go", disabled: true }, t("translate.go"));
  const paste = el("button", { type: "button", className: "paste" }, t("translate.paste"));
  const ready = () => (go.disabled = textarea.value.trim() === "");
  const submit = () => {
    if (textarea.value.trim() !== "") translate(card, textarea.value, 0);
  };
  textarea.addEventListener("input", ready);
  textarea.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    submit();
  });
  go.addEventListener("click", submit);
  paste.addEventListener("click", async () => {
    const text = await invoke("read_clipboard_text").catch(() => "");
    if (text) textarea.setRangeText(text, textarea.selectionStart ?? 0, textarea.selectionEnd ?? 0, "end");
    ready();
    textarea.focus();
  });
  card.show("translate-input", [textarea, el("div", { className: "actions" }, paste, go)], { focus: textarea, closable: true });
  return textarea;
}
