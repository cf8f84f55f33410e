/*
 * Grabs key combinations on the X root window through a connection of its own and turns the key
 * events into handler calls. Opening reads the keyboard map and hooks the connection into the main
 * loop. Registering turns an accelerator into a modifier mask and a keycode and grabs that pair;
 * incoming events are matched against the same pair. The table of grabs and the handler are
 * guarded by mutex_, while the keyboard map is filled in before the object is handed out and only
 * read afterwards.
 */
#include "platform/gtk/global_shortcuts.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <glib-unix.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace quimbly::platform::gtk {
namespace {

// The lock modifiers are left out, so an event matches its grab whether or not NumLock or CapsLock
// is on.
constexpr std::uint16_t kRelevantModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// The X error code for a grab that another client already holds.
constexpr std::uint8_t kBadAccess = 10;

std::optional<std::uint16_t> modifier_of(std::string_view name) {
  if (name == "Control") return XCB_MOD_MASK_CONTROL;
  if (name == "Alt") return XCB_MOD_MASK_1;
  if (name == "Shift") return XCB_MOD_MASK_SHIFT;
  if (name == "Super") return XCB_MOD_MASK_4;
  return std::nullopt;
}

// The X key symbol of a main key's printed name.
std::optional<std::uint32_t> keysym_of(std::string_view name) {
  // Letters map to the lower-case symbol, the one in a key's unshifted column: C gives XK_a + 2,
  // which is XK_c.
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') return XK_a + (name[0] - 'A');
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return XK_0 + (name[0] - '0');
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int n = std::atoi(std::string(name.substr(1)).c_str());
    // F12 gives XK_F1 + 11; F0 and F25 fall through to the table, which has no such names, and so
    // give nothing.
    if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
  }
  if (name.size() == 7 && name.starts_with("Numpad") && name[6] >= '0' && name[6] <= '9') return XK_KP_0 + (name[6] - '0');
  static const std::map<std::string_view, std::uint32_t> named = {
      {"Space", XK_space},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Enter", XK_Return},
      {"Tab", XK_Tab},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"Escape", XK_Escape},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"Backquote", XK_grave},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide},
      {"NumpadDecimal", XK_KP_Decimal},
      {"NumpadEnter", XK_KP_Enter},
      {"NumpadEqual", XK_KP_Equal},
      {"MediaPlayPause", XF86XK_AudioPlay},
      {"MediaStop", XF86XK_AudioStop},
      {"MediaTrackNext", XF86XK_AudioNext},
      {"MediaTrackPrevious", XF86XK_AudioPrev},
      {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
      {"AudioVolumeDown", XF86XK_AudioLowerVolume},
      {"AudioVolumeMute", XF86XK_AudioMute},
      {"CapsLock", XK_Caps_Lock},
      {"NumLock", XK_Num_Lock},
      {"ScrollLock", XK_Scroll_Lock},
      {"PrintScreen", XK_Print},
      {"Pause", XK_Pause},
  };
  auto it = named.find(name);
  if (it == named.end()) return std::nullopt;
  return it->second;
}

}  // namespace

struct GlobalShortcuts::Native {
  xcb_connection_t* xcb = nullptr;
  xcb_window_t root = 0;
  guint source = 0;
  std::uint16_t num_lock = XCB_MOD_MASK_2;
  // The keyboard's map: `per_keycode` symbols for each keycode from `min_keycode`.
  std::uint8_t min_keycode = 0;
  int per_keycode = 0;
  std::vector<xcb_keysym_t> keysyms;

  ~Native() {
    // The source goes first because it watches the connection's descriptor, which disconnecting
    // closes. The server drops this client's grabs when the connection ends.
    if (source != 0) g_source_remove(source);
    if (xcb != nullptr) xcb_disconnect(xcb);
  }

  std::optional<std::uint8_t> keycode_of(xcb_keysym_t keysym) const {
    // Without a keyboard map there is nothing to search, and the division and remainder below
    // would be by zero.
    if (per_keycode == 0) return std::nullopt;
    for (std::size_t i = 0; i < keysyms.size(); ++i) {
      // The first two columns are the key's own symbols (plain and shifted).
      if (static_cast<int>(i % per_keycode) < 2 && keysyms[i] == keysym) {
        // With min_keycode 8 and 7 symbols per keycode, index 211 is row 30, column 1, so the
        // answer is keycode 38. The lowest matching keycode wins.
        return static_cast<std::uint8_t>(min_keycode + i / per_keycode);
      }
    }
    return std::nullopt;
  }

  // The four variants of a grab: as given, and with NumLock, CapsLock or both on.
  std::vector<std::uint16_t> variants(std::uint16_t modifiers) const {
    // X compares the whole modifier state with a grab, lock keys included, so a single grab would
    // stop working as soon as NumLock was switched on.
    return {modifiers, static_cast<std::uint16_t>(modifiers | num_lock),
            static_cast<std::uint16_t>(modifiers | XCB_MOD_MASK_LOCK),
            static_cast<std::uint16_t>(modifiers | num_lock | XCB_MOD_MASK_LOCK)};
  }
};

GlobalShortcuts::GlobalShortcuts(Shell& shell) : shell_(shell), native_(std::make_unique<Native>()) {}

// Removes the event source while the rest of the object still exists, since its callback holds a
// plain pointer to it.
GlobalShortcuts::~GlobalShortcuts() { native_.reset(); }

Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::open(Shell& shell) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("cannot open the X display");
  std::unique_ptr<GlobalShortcuts> shortcuts(new GlobalShortcuts(shell));
  Native& native = *shortcuts->native_;
  int screen_number = 0;
  native.xcb = xcb_connect(gdk_display_get_name(display), &screen_number);
  // xcb_connect answers an object even when it fails, so the error has to be asked for; Native's
  // destructor releases it on this return too.
  if (xcb_connection_has_error(native.xcb) != 0) return fail("cannot open the X display");
  const xcb_setup_t* setup = xcb_get_setup(native.xcb);
  auto screens = xcb_setup_roots_iterator(setup);
  // Steps to the screen that the display name selects, whose root window receives the grabs.
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  native.root = screens.data->root;

  native.min_keycode = setup->min_keycode;
  const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
  if (auto* map = xcb_get_keyboard_mapping_reply(
          native.xcb, xcb_get_keyboard_mapping(native.xcb, setup->min_keycode, count), nullptr)) {
    native.per_keycode = map->keysyms_per_keycode;
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(map);
    native.keysyms.assign(symbols, symbols + xcb_get_keyboard_mapping_keysyms_length(map));
    free(map);
  }
  // NumLock is whichever modifier the Num_Lock key sets (Mod2 on most keyboards).
  if (auto num_key = native.keycode_of(XK_Num_Lock)) {
    if (auto* mods = xcb_get_modifier_mapping_reply(native.xcb, xcb_get_modifier_mapping(native.xcb), nullptr)) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      for (int m = 0; m < 8; ++m) {
        for (int k = 0; k < mods->keycodes_per_modifier; ++k) {
          // The reply has eight rows, one for each modifier bit. Num_Lock found in row 4 gives 1
          // << 4, which is the Mod2 mask.
          if (codes[m * mods->keycodes_per_modifier + k] == *num_key) native.num_lock = static_cast<std::uint16_t>(1 << m);
        }
      }
      free(mods);
    }
  }
  GlobalShortcuts* raw = shortcuts.get();
  native.source = g_unix_fd_add(
      xcb_get_file_descriptor(native.xcb), G_IO_IN,
      +[](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<GlobalShortcuts*>(data)->read_events();
        return G_SOURCE_CONTINUE;
      },
      raw);
  return shortcuts;
}

void GlobalShortcuts::read_events() {
  // Takes events until none is queued. Each one is allocated by xcb and must be freed here.
  while (xcb_generic_event_t* event = xcb_poll_for_event(native_->xcb)) {
    // The top bit only marks events sent by another client, so it is masked off before the type is
    // compared.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
      const std::uint16_t modifiers = key->state & kRelevantModifiers;
      std::optional<std::string> accelerator;
      std::shared_ptr<std::function<void(const std::string&, KeyState)>> handler;
      {
        // The lock covers the lookup alone. The handler runs after it is released, so it may
        // register or unregister shortcuts without deadlocking, and the shared pointer keeps it
        // alive if it is replaced meanwhile.
        std::lock_guard lock(mutex_);
        for (const auto& [name, grab] : grabs_) {
          if (grab.keycode == key->detail && grab.modifiers == modifiers) accelerator = name;
        }
        handler = handler_;
      }
      if (accelerator && handler) (*handler)(*accelerator, type == XCB_KEY_PRESS ? KeyState::pressed : KeyState::released);
    }
    free(event);
  }
}

Status GlobalShortcuts::register_shortcut(const std::string& accelerator) {
  std::uint16_t modifiers = 0;
  std::optional<std::uint32_t> keysym;
  std::string_view rest = accelerator;
  for (;;) {
    // Control+Shift+2 is read as Control, Shift and then 2, the last token being the key; the mask
    // becomes 4 | 1 = 5.
    auto plus = rest.find('+', 1);  // a key named "+" never comes first
    std::string_view token = rest.substr(0, plus);
    if (plus == std::string_view::npos) {
      keysym = keysym_of(token);
      break;
    }
    auto modifier = modifier_of(token);
    // An unknown modifier leaves keysym empty, so the call ends in the error below before anything
    // is grabbed.
    if (!modifier) break;
    modifiers |= *modifier;
    rest.remove_prefix(plus + 1);
  }
  std::optional<std::uint8_t> keycode = keysym ? native_->keycode_of(*keysym) : std::nullopt;
  if (!keycode) return fail("shortcut `{}` has no key on this keyboard", accelerator);

  // Held until the grab is recorded, so two threads cannot claim one combination, and an event
  // that arrives early waits in read_events until its entry exists.
  std::lock_guard lock(mutex_);
  for (const auto& [name, grab] : grabs_) {
    // Names are compared as well as keys, because Control+Shift+2 and Shift+Control+2 are
    // different texts for one combination.
    if (name == accelerator || (grab.keycode == *keycode && grab.modifiers == modifiers)) {
      return fail("shortcut `{}` is taken", accelerator);
    }
  }
  xcb_connection_t* xcb = native_->xcb;
  std::vector<xcb_void_cookie_t> cookies;
  for (std::uint16_t variant : native_->variants(modifiers)) {
    // The checked form keeps any error for xcb_request_check instead of the event queue. All four
    // requests are sent before the first wait.
    cookies.push_back(xcb_grab_key_checked(xcb, 1, native_->root, variant, *keycode, XCB_GRAB_MODE_ASYNC,
                                           XCB_GRAB_MODE_ASYNC));
  }
  std::optional<std::uint8_t> refused;
  for (auto cookie : cookies) {
    if (xcb_generic_error_t* error = xcb_request_check(xcb, cookie)) {
      // A taken combination outranks other errors, whichever variant reports it, so the caller
      // gets the clearer message.
      if (!refused || error->error_code == kBadAccess) refused = error->error_code;
      free(error);
    }
  }
  if (refused) {
    // Some variants may have been granted before another was refused; all are released so that a
    // failed call leaves no grab behind.
    for (std::uint16_t variant : native_->variants(modifiers)) xcb_ungrab_key(xcb, *keycode, native_->root, variant);
    xcb_flush(xcb);
    if (*refused == kBadAccess) return fail("shortcut `{}` is taken", accelerator);
    return fail("the X server refused shortcut `{}` (error {})", accelerator, *refused);
  }
  grabs_[accelerator] = Grab{modifiers, *keycode};
  // Waiting for the answers may have read key events off the connection; the main loop reads them.
  (void)shell_.post([this] { read_events(); });
  return ok();
}

Status GlobalShortcuts::unregister_shortcut(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  // The lookup is by exact text: a shortcut registered as Control+Shift+2 is not found as
  // Shift+Control+2.
  auto it = grabs_.find(accelerator);
  if (it == grabs_.end()) return fail("shortcut `{}` is not registered", accelerator);
  for (std::uint16_t variant : native_->variants(it->second.modifiers)) {
    xcb_ungrab_key(native_->xcb, it->second.keycode, native_->root, variant);
  }
  // xcb buffers requests, so without the flush the server could keep the grabs for some time.
  xcb_flush(native_->xcb);
  grabs_.erase(it);
  return ok();
}

bool GlobalShortcuts::is_registered(const std::string& accelerator) const {
  std::lock_guard lock(mutex_);
  return grabs_.contains(accelerator);
}

void GlobalShortcuts::set_handler(std::function<void(const std::string&, KeyState)> handler) {
  std::lock_guard lock(mutex_);
  // An empty function clears the handler, and read_events then drops matching events.
  handler_ = handler ? std::make_shared<std::function<void(const std::string&, KeyState)>>(std::move(handler)) : nullptr;
}

}  // namespace quimbly::platform::gtk
