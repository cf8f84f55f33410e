// The home page's cards: each shows the figures of a part of Quimbly as the core has them now (what the
// companion remembers, today's to-dos, the focus streak, the recent chats, the model's usage), read when
// the card is drawn. A card whose part cannot be read says so in its place; the others are not held up.
import { invoke } from "./bridge.js";
import { el } from "./dom.js";
import { t, tCount } from "./i18n.js";

export const CARDS = ["memory", "today", "focus", "chats", "usage"];
const LISTED = 3; // titles a card lists under its figure

/**
 * The card `id`. `go(section)` shows a section of the window; `fail(error)` reports a failure the user
 * should see (the usage card's, as before).
 */
export function homeCard(id, { go, fail }) {
  const card = el("article", { className: "card", dataset: { card: id, state: "loading" } }, el("h3", {}, t(`main.card.${id}`)));
  if (id === "usage") {
    card.append(...usageCard(card, fail));
    return card;
  }
  const figure = el("p", { className: "figure" }, "–");
  const label = el("p", { className: "figure-label" }, t("main.card.reading"));
  card.append(figure, label);
  fill(card, id, figure, label, go);
  return card;
}

// Where each card's figures come from, and how they read. `read()` resolves with {count, label, titles,
// section}; `section` is where its link leads (none: no link).
const SOURCES = {
  memory: async () => {
    const view = await invoke("memory_view");
    const count = (view?.user?.entries?.length ?? 0) + (view?.notes?.entries?.length ?? 0);
    return { count, label: tCount("main.card.memories", count), titles: [], section: "memory" };
  },
  today: async () => {
    const todos = await invoke("todo_list");
    const today = (Array.isArray(todos) ? todos : []).filter((todo) => todo.group === "today");
    return { count: today.length, label: tCount("main.card.todosToday", today.length), titles: today.map((todo) => todo.title), section: "todo" };
  },
  focus: async () => {
    const state = await invoke("focus_state");
    const streak = state?.streak ?? 0;
    return {
      count: streak,
      label: `${tCount("main.card.streakDays", streak)} · ${tCount("main.card.roundsToday", state?.today ?? 0)}`,
      titles: [],
      section: "focus",
    };
  },
  chats: async () => {
    const topics = await invoke("chat_topics", { query: "" });
    const list = Array.isArray(topics) ? [...topics].sort((a, b) => (b.lastAt ?? 0) - (a.lastAt ?? 0)) : [];
    return { count: list.length, label: tCount("main.card.chatCount", list.length), titles: list.map((topic) => topic.title), section: null };
  },
};

async function fill(card, id, figure, label, go) {
  try {
    const read = await SOURCES[id]();
    figure.textContent = read.count.toLocaleString(document.documentElement.lang || undefined);
    label.textContent = read.label;
    const titles = read.titles.filter((title) => String(title ?? "").trim() !== "").slice(0, LISTED);
    if (titles.length) card.append(el("ul", {}, ...titles.map((title) => el("li", { title }, title))));
    if (read.section) card.append(el("button", { type: "button", className: "go", onclick: () => go(read.section) }, t(`main.card.open.${id}`)));
    card.dataset.state = "ready";
  } catch (error) {
    figure.textContent = "–";
    label.textContent = t("main.card.unreadable", { error: String(error) });
    card.dataset.state = "failed";
  }
}

// The usage card: the model tokens of today and of this month. A total some reports left out is marked
// as incomplete rather than shown as if it were whole.
function usageCard(card, fail) {
  const today = el("p", { id: "usage-today" }, t("main.usage.loading"));
  const month = el("p", { id: "usage-month" }, "");
  fillUsage(card, today, month, fail);
  return [today, month];
}

async function fillUsage(card, today, month, fail) {
  try {
    const usage = await invoke("companion_usage");
    today.textContent = usageLine("today", usage.today);
    month.textContent = usageLine("month", usage.month);
    card.dataset.state = "ready";
  } catch (error) {
    today.textContent = t("main.usage.unavailable");
    card.dataset.state = "failed";
    fail(error);
  }
}

function usageLine(period, usage) {
  const tokens = (usage?.tokens ?? 0).toLocaleString(document.documentElement.lang || undefined);
  const text = t(`main.usage.${period}`, { tokens });
  return usage?.missingTokens ? `${text} ${t("main.usage.incomplete")}` : text;
}
