// The Lookup tools block of the Quimbly window's settings: the tool cards.
//
// A coding agent suggests one service of the program's catalogue, with a reason of its own; the
// suggestion waits here until the user accepts it (typing the service's key where the service needs
// one) or declines it. An accepted card is a tool the companion may use while it is on; the user turns
// it off and on again, or deletes it. The catalogue, the suggestions and the accepted cards are the
// core's (`tool_cards`); every change is one command, after which the block reads them again. The
// catalogue's names and descriptions are shown in the page's language where the tables have them.
//
// A key is typed into a password field, sent once with the acceptance and dropped from the page as
// soon as the core has taken it; the core never sends one back. A card whose service address the
// program does not know yet is marked as not connectable yet: it may be accepted, but the companion
// cannot reach it until the program knows where the service is.
import { ask } from "./asking.js";
import { invoke } from "./bridge.js";
import { el, redrawKeepingFocus, replaceContent } from "./dom.js";
import { t } from "./i18n.js";
import { watchKeychain } from "./keychain.js";

/**
 * Shows the block in `container`. `notify(text)` says on the page what went well, `clearMessages()`
 * takes the page's messages away as an action begins; with `show` the block is scrolled into view once
 * it is drawn (the window was opened for a new suggestion). Returns {arrived(), stop()}.
 */
export function mountToolCards(container, { notify, clearMessages, show = false }) {
  const state = {
    cards: null, // the core's {"pending", "tools", "catalog"} as last read
    busy: null, // where an action is on its way (a ticket, "tool:<id>"), or null
    errors: new Map(), // where ("load", a ticket, "tool:<id>") -> the core's refusal
    keys: new Map(), // ticket -> the key typed for it, until the suggestion is decided
    asked: 0, // the number of the last reading asked for
    read: 0, // the number of the reading shown
  };
  let shown = !show;
  const root = el("section", { id: "tool-cards", dataset: { state: "loading" } }, el("h3", {}, t("toolCards.title")));
  root.append(el("p", { className: "loading" }, t("toolCards.loading")));
  container.replaceChildren(root);
  const keychain = watchKeychain(() => draw());

  const row = (id) => state.cards?.catalog?.find((each) => each.id === id) ?? null;
  const needsKey = (id) => row(id)?.auth === "bearer";
  const connectable = (id) => typeof row(id)?.url === "string" && row(id).url !== "";

  // A catalogue text in the page's language; the catalogue's own words where no table has it.
  function text(id, field) {
    const key = `toolCards.card.${id}.${field}`;
    const found = t(key);
    return found === key ? String(row(id)?.[field] ?? id) : found;
  }

  // Reads the cards. A reading answered after a later one is dropped: what the later one read stands.
  async function read() {
    const number = ++state.asked;
    let cards = null;
    let error = null;
    try {
      cards = await invoke("tool_cards");
    } catch (failure) {
      error = String(failure);
    }
    if (number < state.read) return;
    state.read = number;
    if (error === null) {
      state.cards = cards;
      state.errors.delete("load");
    } else {
      state.errors.set("load", error);
    }
    const waiting = new Set((state.cards?.pending ?? []).map((proposal) => proposal.ticket));
    for (const ticket of [...state.keys.keys()]) if (!waiting.has(ticket)) state.keys.delete(ticket);
  }

  async function refresh() {
    await read();
    draw();
  }

  // Runs one command for `where`; `done()` forgets what the action used and gives the notice to show.
  // A refusal shows under `where`; either way the cards are read again before the block is ready.
  async function act(where, command, args, done) {
    if (state.busy) return;
    clearMessages();
    state.errors = new Map();
    state.busy = where;
    draw();
    let notice = null;
    try {
      await invoke(command, args);
      notice = done();
    } catch (error) {
      state.errors.set(where, String(error));
    }
    await read();
    state.busy = null;
    draw();
    if (notice) notify(notice);
  }

  function decide(proposal, enable) {
    const { ticket, id } = proposal;
    const typed = state.keys.get(ticket) ?? "";
    const key = enable && needsKey(id) && typed !== "" ? typed : null;
    return act(ticket, "decide_tool_card", { ticket, enable, key }, () => {
      state.keys.delete(ticket);
      return t(enable ? "toolCards.acceptedNotice" : "toolCards.declinedNotice", { name: text(id, "name") });
    });
  }

  async function manage(id, action) {
    const name = text(id, "name");
    if (action === "delete") {
      const asked = { title: t("toolCards.title"), text: t("toolCards.deleteConfirm", { name }), confirm: t("toolCards.delete"), danger: true };
      if (!(await ask(asked))) return;
    }
    act(`tool:${id}`, "manage_catalog_tool", { id, action }, () => t(`toolCards.${action}Notice`, { name }));
  }

  const errorAt = (where) => el("p", { className: "field-error", role: "alert", dataset: { for: where } }, state.errors.get(where) ?? "");

  const { proposalItem, toolItem } = toolCardsItems({ state, errorAt, needsKey, connectable, text, decide, manage });

  function draw() {
    if (state.cards === null && !state.errors.has("load")) return;
    const pending = state.cards?.pending ?? [];
    const tools = state.cards?.tools ?? [];
    const working = state.busy === null ? "" : t(keychain.waiting() ? "keychain.waiting" : "toolCards.working");
    redrawKeepingFocus(root, () =>
      replaceContent(
        root,
        el("h3", {}, t("toolCards.title")),
        el("p", { className: "hint" }, t("toolCards.hint")),
        errorAt("load"),
        el("h4", {}, t("toolCards.pending")),
        list("tool-proposals", pending.map(proposalItem), "toolCards.pendingEmpty"),
        el("h4", {}, t("toolCards.accepted")),
        list("tool-accepted", tools.map(toolItem), "toolCards.acceptedEmpty"),
        el("p", { className: "status", role: "status" }, working),
      ),
    );
    root.dataset.state = state.busy !== null ? "busy" : state.cards === null ? "failed" : "ready";
    if (!shown) {
      shown = true;
      root.scrollIntoView({ block: "start" });
    }
  }

  refresh();
  // A decision made in another window of this kind meanwhile shows when the user comes back.
  const comeBack = () => {
    if (state.busy === null) refresh();
  };
  window.addEventListener("focus", comeBack);
  return {
    // Reads the cards again (a suggestion arrived) and brings the block into view.
    arrived() {
      shown = false;
      return refresh();
    },
    stop() {
      window.removeEventListener("focus", comeBack);
      keychain.stop();
    },
  };
}


function list(id, items, empty) {
  return items.length ? el("ul", { id, className: "tool-list" }, ...items) : el("p", { className: "empty" }, t(empty));
}

// ---- The cards -------------------------------------------------------------------------------------

function toolCardsItems({ state, errorAt, needsKey, connectable, text, decide, manage }) {
  // The card's name with what the user should know of it: what it is for, what it sends, whether it
  // can be reached yet, and (while it is only suggested) whether it wants a key.
  function about(id, { suggested }) {
    const unreachable = !connectable(id);
    return [
      el(
        "div",
        { className: "head" },
        el("span", { className: "name" }, text(id, "name")),
        suggested && needsKey(id) ? el("span", { className: "badge key" }, t("toolCards.needsKey")) : null,
        unreachable ? el("span", { className: "badge unreachable" }, t("toolCards.notConnectable")) : null,
      ),
      el("p", { className: "use" }, text(id, "use")),
      el("p", { className: "sends" }, t("toolCards.sends", { data: text(id, "data") })),
      unreachable ? el("p", { className: "unreachable-hint" }, t("toolCards.notConnectableHint")) : null,
    ];
  }

  function keyField(ticket, id) {
    const input = el("input", {
      type: "password",
      id: `tool-key-${ticket}`,
      className: "key",
      autocomplete: "off",
      spellcheck: false,
      placeholder: t("toolCards.keyPlaceholder"),
      disabled: state.busy !== null,
      oninput: () => state.keys.set(ticket, input.value),
    });
    input.dataset.focusKey = `key:${ticket}`;
    input.value = state.keys.get(ticket) ?? "";
    return el("div", { className: "field" }, el("label", { htmlFor: input.id }, t("toolCards.key", { name: text(id, "name") })), input);
  }

  function proposalItem(proposal) {
    const { ticket, id } = proposal;
    const disabled = state.busy !== null;
    const form = el(
      "form",
      {
        noValidate: true,
        onsubmit: (event) => {
          event.preventDefault();
          decide(proposal, true);
        },
      },
      ...about(id, { suggested: true }),
      el("p", { className: "reason" }, el("span", { className: "label" }, t("toolCards.reason")), " ", el("span", { className: "text" }, proposal.reason)),
      needsKey(id) ? keyField(ticket, id) : null,
      el(
        "div",
        { className: "actions" },
        el("button", { type: "submit", className: "accept", disabled }, t("toolCards.accept")),
        el("button", { type: "button", className: "decline", disabled, onclick: () => decide(proposal, false) }, t("toolCards.decline")),
      ),
      errorAt(ticket),
    );
    return el("li", { className: "tool proposal", dataset: { ticket, tool: id } }, form);
  }

  function toolItem({ id, enabled }) {
    const disabled = state.busy !== null;
    const flip = enabled ? "disable" : "enable";
    return el(
      "li",
      { className: "tool accepted", dataset: { tool: id, enabled: String(enabled) } },
      ...about(id, { suggested: false }),
      el(
        "div",
        { className: "actions" },
        el("span", { className: enabled ? "state on" : "state off" }, t(enabled ? "toolCards.on" : "toolCards.off")),
        el("button", { type: "button", className: flip, disabled, onclick: () => manage(id, flip) }, t(`toolCards.${flip}`)),
        el("button", { type: "button", className: "delete", disabled, onclick: () => manage(id, "delete") }, t("toolCards.delete")),
      ),
      errorAt(`tool:${id}`),
    );
  }

  return { proposalItem, toolItem };
}
