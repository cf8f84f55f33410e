// The words of a feature tip as the user reads them: the locale text "tip." + name with its
// placeholders filled by the user's own keys ({vision}, {key} and {panel} from the companion settings,
// {copy} the copy keys). The bubble and the Quimbly window's Tips block both show tips this way.
import { t } from "./i18n.js";

const COPY_KEYS = "Ctrl+C";

/** The keys a tip may name, taken from a companion settings record (null or partial is fine). */
export function shortcutsOf(settings) {
  return {
    vision: settings?.visionShortcut ?? "",
    key: settings?.chatShortcut ?? "",
    panel: settings?.panelShortcut ?? "",
    copy: COPY_KEYS,
  };
}

/**
 * The lines of tip `name` with `shortcuts` filled in (a line break in the text starts a new line). A
 * shortcut the user has not set reads as the words for "your shortcut", never as a gap.
 */
export function tipLines(name, shortcuts) {
  const unset = t("tips.yourShortcut");
  const filled = Object.fromEntries(Object.entries(shortcuts).map(([key, value]) => [key, value.trim() || unset]));
  return t(`tip.${name}`, filled).split("\n");
}
