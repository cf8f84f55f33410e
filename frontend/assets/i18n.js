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

/** The text of `key` in the page's language, with {name} placeholders filled from `params`. */
export function t(key, params = {}) {
  const text = chain.find((table) => key in table)?.[key] ?? key;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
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
