// Whether the keychain keeps the program waiting: the core says "keychain-waiting" true when a keychain
// call starts and false when the last one ends. Most calls end at once; one still open after a moment
// is most likely a desktop keyring asking the user something (its password), which a page in the
// middle of an action says instead of only "working".
import { listen } from "./bridge.js";

// How long a keychain call may take before a page mentions it.
const MOMENT_MS = 700;

/**
 * Calls `changed(waiting)` whenever the keychain starts or stops keeping the program waiting for more
 * than a moment. Returns {waiting(): boolean, stop()}.
 */
export function watchKeychain(changed) {
  let timer = null;
  let waiting = false;
  const set = (value) => {
    if (value === waiting) return;
    waiting = value;
    changed(value);
  };
  const stopListening = listen("keychain-waiting", ({ payload }) => {
    clearTimeout(timer);
    timer = null;
    if (payload === true) timer = setTimeout(() => set(true), MOMENT_MS);
    else set(false);
  });
  return {
    waiting: () => waiting,
    stop() {
      clearTimeout(timer);
      stopListening();
    },
  };
}
