#include "core/window_configuration.h"
#include "locale/locale.h"
#include "platform/window_labels.h"

namespace quimbly::window_configuration {

platform::Context make() {
  platform::Context context;
  context.identifier = std::string(kIdentifier);
  context.product_name = std::string(kProductName);

  platform::WindowConfig quimbly;
  quimbly.label = window_labels::kQuimblyWindow.label;
  quimbly.url = window_labels::kQuimblyWindow.page;
  quimbly.title = locale::t(window_labels::kQuimblyWindow.title_key);
  quimbly.size = {1080, 840};
  quimbly.min_size = platform::LogicalSize{860, 650};
  quimbly.create_at_start = false;
  quimbly.visible = false;
  // Shown as soon as it is made, before its page has drawn: the page's background and side bar, as its
  // stylesheet (quimbly.css) colours them, with the side bar's line blended over it.
  quimbly.placeholder = platform::Placeholder{
      .light = {.background = 0xf4f5f7, .side_bar = 0xffffff, .line = 0xe4e5e5},
      .dark = {.background = 0x1b1c1f, .side_bar = 0x25262b, .line = 0x3b3c40},
      .side_bar_width = 216,
  };
  quimbly.focus = false;
  quimbly.transparent = true;
  quimbly.decorations = true;
  quimbly.hidden_title = true;
  quimbly.resizable = true;
  quimbly.always_on_top = false;
  quimbly.shadow = true;
  quimbly.accept_first_mouse = false;

  platform::WindowConfig pet;
  pet.label = window_labels::kPetWindow.label;
  pet.url = window_labels::kPetWindow.page;
  pet.title = locale::t(window_labels::kPetWindow.title_key);
  pet.size = {192, 208};
  pet.create_at_start = true;
  pet.visible = false;
  pet.focus = false;
  pet.transparent = true;
  pet.decorations = false;
  pet.resizable = false;
  pet.always_on_top = true;
  pet.shadow = false;
  pet.accept_first_mouse = true;
  pet.accept_file_drops = true;  // files dropped on the pet are held beside it

  context.windows = {quimbly, pet};
  return context;
}

}  // namespace quimbly::window_configuration
