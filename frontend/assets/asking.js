// The one way a page asks the user something: a dialog of the window's own, over the dimmed window. The
// browser's confirm() and prompt() are not used: WebKit titles them with the page's address, which in the
// desktop's window reads as a fault, and a refusal of what was typed would lose it.
import { el } from "./dom.js";
import { t } from "./i18n.js";

let dialogs = 0;

/**
 * Asks in the window's own dialog: `title` above, `text` under it, then Cancel and a button labelled
 * `confirm`, which names the action ("Remove", not "OK"). `danger`: the action takes something away for
 * good, and its button says so in its colour. `field`: {value}, a text field labelled by `text`, its
 * text selected. `act(answer)`: run when confirmed, before the dialog goes; a refusal it throws keeps
 * the dialog open with the refusal under the field (or the text), the answer still there to mend.
 *
 * Resolves once the dialog is gone: to null when cancelled (its Cancel button or Escape), else to the
 * answer: true, or the field's text. A question without a field starts on Cancel, so that Enter alone
 * takes nothing away; one with a field starts in the field.
 */
export function ask({ title, text, confirm, danger = false, field = null, act = null }) {
  dialogs += 1;
  const titleId = `asking-title-${dialogs}`;
  const input = field ? el("input", { type: "text", id: `asking-field-${dialogs}`, value: field.value ?? "", autocomplete: "off", spellcheck: false }) : null;
  const refusal = el("p", { className: "field-error", role: "alert" });
  const cancel = el("button", { type: "button", className: "cancel" }, t("asking.cancel"));
  const confirmButton = el("button", { type: "submit", className: danger ? "danger" : "primary" }, confirm);
  const form = el(
    "form",
    { noValidate: true },
    el("h3", { id: titleId }, title),
    input ? el("label", { htmlFor: input.id }, text) : el("p", { className: "question" }, text),
    input,
    refusal,
    el("div", { className: "actions" }, cancel, confirmButton),
  );
  // One at a time, being modal: the id lets the window's rules for its buttons outweigh the frame's.
  const dialog = el("dialog", { id: "asking", className: "asking", "aria-labelledby": titleId }, form);
  return new Promise((resolve) => {
    const close = (answer) => {
      dialog.close();
      dialog.remove();
      resolve(answer);
    };
    cancel.addEventListener("click", () => close(null));
    // Escape: the dialog goes the same way as with Cancel.
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      close(null);
    });
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const answer = input ? input.value : true;
      if (!act) return close(answer);
      confirmButton.disabled = true;
      try {
        await act(answer);
        close(answer);
      } catch (error) {
        refusal.textContent = String(error);
        if (input) {
          input.setAttribute("aria-invalid", "true");
          input.focus();
        }
      } finally {
        confirmButton.disabled = false;
      }
    });
    input?.addEventListener("input", () => {
      refusal.textContent = "";
      input.removeAttribute("aria-invalid");
    });
    // In the window's frame, whose controls' rules it shares.
    (document.getElementById("quimbly") ?? document.body).append(dialog);
    dialog.showModal();
    if (input) input.select();
    else cancel.focus();
  });
}
