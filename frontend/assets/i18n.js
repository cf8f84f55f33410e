// The pages' texts: the locale tables the program packs, in the language the program uses.
//
// The language is the companion's choice as the program resolves it ("app_language"); a page that
// cannot ask matches the browser's languages against the registry, and takes the registry's fallback
// for systems it does not know. A text missing in that language is looked up along the language's
// fallback chain (its registry "fallback" list, then the registry's default language), and is the key
// itself when no table of the chain has it, as the program's own lookups do.
import { invoke, readPacked } from "./bridge.js";

let registry = { default: "", systemFallback: "", locales: [] };
let chain = []; // the tables of the language's fallback chain, the language's own first
let languageId = ""; // the page's language

/** The text of `key` in the page's language, with {name} placeholders filled from `params`. */
export function t(key, params = {}) {
  const text = chain.find((table) => key in table)?.[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
}

/** Whether the tables of the page's language give `key` a text (some keys exist for some cases only). */
export function hasText(key) {
  return chain.some((table) => key in table);
}

/**
 * The text of `key` for `count` things: "<key>.one" when the count is one and the table that gives `key`
 * has that form (languages without a singular form simply lack it), otherwise `key`; {count} is filled
 * in with the rest of `params`.
 */
export function tCount(key, count, params = {}) {
  const one = `${key}.one`;
  const singular = count === 1 && one in (chain.find((table) => key in table) ?? {});
  return t(singular ? one : key, { ...params, count });
}

/**
 * The time of day of `date` (a Date, or Unix ms) on the language's clock: 12 hours with AM and PM where
 * the registry's "hour12" says so ("3:35 PM"), 24 hours otherwise ("15:35").
 */
export function timeText(date) {
  const language = entry(languageId);
  const twelve = Boolean(language?.hour12);
  // An hour cycle rather than `hour12: false`, which some engines read as 1 to 24 (midnight "24:05").
  const format = { hour: twelve ? "numeric" : "2-digit", minute: "2-digit", hourCycle: twelve ? "h12" : "h23" };
  return new Date(date).toLocaleTimeString(language?.dateLocale || document.documentElement.lang || undefined, format);
}

/** A wall-clock time "HH:MM" on the language's clock; a text of another form comes back as it is. */
export function clockText(hoursMinutes) {
  const match = /^(\d{1,2}):(\d{2})$/.exec(String(hoursMinutes ?? ""));
  if (!match || Number(match[1]) > 23 || Number(match[2]) > 59) return String(hoursMinutes ?? "");
  return timeText(new Date(2000, 0, 1, Number(match[1]), Number(match[2])));
}

/** The language ids the program packs, in the registry's order. */
export function languages() {
  return registry.locales.map((locale) => locale.id);
}

/** The name the registry gives language `id` for a model to read ("English", "Japanese"), else null. */
export function languageName(id) {
  return entry(id)?.brain?.promptName ?? null;
}

/**
 * Loads the registry and the tables of the page's language; marks the document with the language.
 * Resolves with the language's id.
 */
export async function loadTexts() {
  // The registry and the program's choice are asked for together: a page's first view waits on both.
  const [read, chosen] = await Promise.all([readPacked("locales/registry.json"), invoke("app_language").catch(() => null)]);
  registry = read;
  const id = entry(chosen) ? chosen : (browserLanguage() ?? registry.systemFallback);
  languageId = id;
  const ids = fallbackChain(id);
  const tables = await Promise.all(ids.map((each) => readPacked(`locales/${each}.json`).catch(() => null)));
  chain = tables.filter((table) => table !== null);
  document.documentElement.lang = entry(id)?.htmlLang ?? id;
  return id;
}

function entry(id) {
  return registry.locales.find((locale) => locale.id === id);
}

// The ids to look a text up in: the language's fallback list without repeats, then the default.
function fallbackChain(id) {
  const known = entry(id) ?? entry(registry.default) ?? registry.locales[0];
  const ids = [...new Set([...(known?.fallback ?? [id]), registry.default])];
  return ids.filter((each) => entry(each));
}

// The locale that a browser language names with its longest match tag ("zh-TW" is zh-TW's, not zh's);
// of the browser's languages the earlier one wins.
function browserLanguage() {
  for (const tag of navigator.languages ?? [navigator.language]) {
    const lower = String(tag).toLowerCase();
    let best = null;
    let length = 0;
    for (const locale of registry.locales) {
      for (const match of (locale.matchTags ?? []).map((each) => each.toLowerCase())) {
        const hit = lower === match || lower.startsWith(`${match}-`);
        if (hit && match.length > length) [best, length] = [locale.id, match.length];
      }
    }
    if (best) return best;
  }
  return null;
}
