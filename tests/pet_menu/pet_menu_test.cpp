// The pet's own menu: the features' entries in menu order, on the pet's window alone, with the texts of
// the moment the menu opens, each calling its command as the pet's page would.
#include "pet_menu/pet_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "locale/locale.h"
#include "platform/sim/services.h"
#include "testing/english.h"
#include "testing/temp_dir.h"

namespace quimbly::pet_menu {
namespace {

using platform::MenuEntry;

class PetMenuTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    for (const char* label : {"pet", "quimbly"}) {
      platform::WindowConfig config;
      config.label = label;
      config.url = "plain.html";
      ASSERT_TRUE(desktop.shell.create_window(config));
    }
    // Every call the windows make, as "window command args".
    desktop.shell.set_command_handler([this](platform::Invocation& call) {
      calls.push_back(call.window + " " + call.command + " " + json::compact(call.args));
      call.answer.succeed(json::Record(nullptr));
      return true;
    });
  }

  testing::TempDir dir;
  platform::sim::Desktop desktop{platform::Folders{dir / "data", dir / "cache", std::nullopt, std::nullopt}};
  std::vector<std::string> calls;
};

TEST_F(PetMenuTest, EachFeaturesEntriesFollowInOrderWithTheTextsOfTheMomentOnThePetAlone) {
  Menu menu;
  ASSERT_TRUE(menu.add({{.text = [] { return locale::t("host.petMenuOpen"); }, .command = "open_quimbly"}}));
  ASSERT_TRUE(menu.add({{.text = [] { return locale::t("host.petMenuFocus"); }, .command = "todo_start_from_menu"},
                        {.text = [] { return locale::t("host.petMenuToday"); }, .command = "todo_today_from_menu"}}));
  install(desktop.shell, std::move(menu));

  EXPECT_EQ(*desktop.shell.user_opens_menu("pet"),
            (std::vector<MenuEntry>{{"Open Quimbly", "open_quimbly"},
                                    {"Focus with me", "todo_start_from_menu"},
                                    {"Today's to-dos", "todo_today_from_menu"}}));
  EXPECT_EQ(*desktop.shell.user_opens_menu("quimbly"), std::vector<MenuEntry>{});
  EXPECT_EQ(desktop.shell.user_opens_menu("bubble").error(), "no window `bubble`");
  // The language changed since: the menu opened now speaks it.
  locale::set("ja");
  EXPECT_EQ(desktop.shell.user_opens_menu("pet")->front(), (MenuEntry{"Quimbly を開く", "open_quimbly"}));
  locale::set("en");

  // A chosen entry is the pet page's call of its command, without arguments.
  ASSERT_TRUE(desktop.shell.user_chooses("pet", "todo_today_from_menu"));
  EXPECT_EQ(calls, std::vector<std::string>{"pet todo_today_from_menu {}"});
  EXPECT_EQ(desktop.shell.user_chooses("quimbly", "open_quimbly").error(), "no menu entry `open_quimbly` in `quimbly`");
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(PetMenuTest, AnEntryAddedTwiceIsRefusedWithTheListItCameIn) {
  Menu menu;
  const Entry open{.text = [] { return std::string("Open"); }, .command = "open_quimbly"};
  const Entry hide{.text = [] { return std::string("Hide"); }, .command = "hide_pet"};
  ASSERT_TRUE(menu.add({open}));
  EXPECT_EQ(menu.add({hide, open}).error(), "pet menu entry `open_quimbly` added twice");
  EXPECT_EQ(menu.add({hide, hide}).error(), "pet menu entry `hide_pet` added twice");
  EXPECT_EQ(menu.entries(), (std::vector<MenuEntry>{{"Open", "open_quimbly"}}));
}

}  // namespace
}  // namespace quimbly::pet_menu
