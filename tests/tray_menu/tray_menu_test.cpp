// The tray: its icon and menu in two languages, what each item does (the stand-in tray plays the
// user), the relabelling after a language change, and the window titles.
#include "tray_menu/tray_menu.h"

#include <set>

#include <gtest/gtest.h>

#include "quimbly_window/quimbly_window.h"
#include "core/state.h"
#include "core/window_configuration.h"
#include "locale/locale.h"
#include "platform/pages.h"
#include "platform/sim/services.h"
#include "platform/window_labels.h"
#include "testing/english.h"
#include "testing/held_threads.h"
#include "testing/page_events.h"
#include "testing/temp_dir.h"

namespace quimbly::tray_menu {
namespace {

std::vector<std::string> lines(const std::vector<platform::TrayItem>& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) out.push_back(item.id + " " + item.text);
  return out;
}

// A window of the program's configuration by its label and page ("pet.html" for the pet), or one showing
// the plain page for the windows made later.
platform::WindowConfig window(std::string label) {
  platform::WindowConfig config;
  config.url = "plain.html";
  for (const auto& declared : window_configuration::make().windows) {
    if (declared.label == label) config.url = declared.url;
  }
  config.label = std::move(label);
  config.size = {192, 208};
  config.visible = false;
  return config;
}

class TrayMenuTest : public testing::EnglishTest {
 protected:
  void SetUp() override {
    EnglishTest::SetUp();
    state = std::make_shared<State>(dir.path(), Settings{});
    app.manage(state);
    std::optional<platform::WindowConfig> entry;
    for (const auto& config : window_configuration::make().windows) {
      if (config.label == quimbly_window::kLabel) entry = config;
    }
    quimbly = std::make_shared<quimbly_window::Quimbly>(app.shell(), threads, entry);
  }
  void TearDown() override {
    desktop.tray.set_menu_handler({});
    EnglishTest::TearDown();
  }

  Status install_tray() {
    return install(desktop.tray, desktop.shell, *quimbly, *state, pet);
  }

  std::optional<Settings> stored() {
    auto text = testing::read_file(dir / "settings.json");
    auto settings = Settings::from_text(text);
    if (!settings) return std::nullopt;
    return *settings;
  }

  testing::TempDir dir;
  quimbly::testing::SimDesktop desktop{platform::Folders{}};
  clock::TestClock clock;
  app::App app{desktop.services(), clock, 1};
  std::shared_ptr<State> state;
  std::shared_ptr<quimbly_window::Quimbly> quimbly;
  testing::HeldThreads threads{app};  // the Quimbly window's, kept and never run
  // The program around the pet: counts the refreshes and recalls, a recall failing when told.
  struct CountedPet final : Pet {
    int refreshes = 0;
    int recalls = 0;
    bool recall_fails = false;
    Status refresh() override {
      ++refreshes;
      return ok();
    }
    Status recall() override {
      ++recalls;
      if (recall_fails) return fail("no screen under the pointer");
      return ok();
    }
  };
  std::shared_ptr<CountedPet> pet = std::make_shared<CountedPet>();
};

TEST_F(TrayMenuTest, InstallsTheIconWithItsMenuInTheCurrentLanguage) {
  ASSERT_TRUE(install_tray());
  auto icon = desktop.tray.icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->id, "main");
  EXPECT_EQ(icon->width, 48u);
  EXPECT_EQ(icon->height, 48u);
  EXPECT_EQ(icon->rgba.size(), 9216u);
  EXPECT_TRUE(icon->is_template);
  EXPECT_EQ(icon->tooltip, "Quimbly");
  EXPECT_EQ(lines(icon->menu), (std::vector<std::string>{"quimbly Open Quimbly", "toggle Show / hide pet",
                                                         "recall Call the pet back", "files Show held files",
                                                         "quit Quit"}));
  // The picture has a shape: opaque and transparent pixels, and the corners clear.
  std::size_t opaque = 0, clear = 0;
  for (std::size_t i = 3; i < icon->rgba.size(); i += 4) {
    opaque += icon->rgba[i] == 255 ? 1 : 0;
    clear += icon->rgba[i] == 0 ? 1 : 0;
  }
  EXPECT_GT(opaque, 500u);
  EXPECT_GT(clear, 500u);
  EXPECT_EQ(icon->rgba[3], 0);

  // A second tray is refused by the desktop; the error is the tray's own.
  EXPECT_EQ(install_tray().error(), "tray icon `main` already installed");
}

TEST_F(TrayMenuTest, ADesktopWithoutAStatusAreaStopsTheInstall) {
  desktop.tray.refuse_install("no status area");
  EXPECT_EQ(install_tray(), Status(fail("no status area")));
}

TEST_F(TrayMenuTest, ALanguageChangeRelabelsTheMenuTooltipAndTitles) {
  ASSERT_TRUE(desktop.shell.create_window(window("pet")));
  ASSERT_TRUE(install_tray());
  locale::set("zh");
  relabel(desktop.tray, desktop.shell);
  auto icon = desktop.tray.icon();
  std::vector<std::string> expected;
  for (auto [id, key] : {std::pair{"quimbly", "host.trayOpen"}, {"toggle", "host.trayToggle"},
                         {"recall", "host.trayRecall"}, {"files", "host.trayFiles"}, {"quit", "host.trayQuit"}}) {
    expected.push_back(std::string(id) + " " + locale::t_in("zh", key));
  }
  EXPECT_EQ(lines(icon->menu), expected);
  EXPECT_NE(locale::t_in("zh", "host.trayOpen"), "Open Quimbly");
  EXPECT_EQ(icon->tooltip, locale::t_in("zh", "app.name"));
  EXPECT_EQ(desktop.shell.window("pet")->title, locale::t_in("zh", "app.name"));

  // Without a tray the titles still follow.
  platform::sim::Desktop bare{platform::Folders{}};
  ASSERT_TRUE(bare.shell.create_window(window("chat")));
  relabel(bare.tray, bare.shell);
  EXPECT_EQ(bare.shell.window("chat")->title, locale::t_in("zh", "host.titleChatWindow"));
}

TEST_F(TrayMenuTest, WindowTitlesGoToTheWindowsThatExist) {
  for (auto label : {"pet", "bubble", "snipcard", "clock"}) ASSERT_TRUE(desktop.shell.create_window(window(label)));
  refresh_window_titles(desktop.shell);
  EXPECT_EQ(desktop.shell.window("pet")->title, "Quimbly");
  EXPECT_EQ(desktop.shell.window("bubble")->title, "Quimbly · Speech bubble");
  EXPECT_EQ(desktop.shell.window("snipcard")->title, "Quimbly · Screenshot");
  EXPECT_EQ(desktop.shell.window("clock")->title, "");  // keeps its own
  EXPECT_FALSE(desktop.shell.has_window("quimbly"));
}

// The program's window list is the one declaration each window's label, page and title come from: a
// label named twice, a page that is not packed or a title key one language lacks would show as a
// window the page server refuses, a blank window or a title in another language.
TEST(ProgramWindows, EachHasOneLabelAPackedPageAndItsTitleInEveryLanguage) {
  std::set<std::string_view> labels;
  for (const auto& window : window_labels::kProgramWindows) {
    SCOPED_TRACE(window.label);
    EXPECT_TRUE(labels.insert(window.label).second);
    EXPECT_TRUE(platform::page_resource(window.page).has_value());
    if (window.title_key.empty()) continue;
    ASSERT_EQ(locale::tables().size(), locale::registry().locales.size());
    for (std::size_t i = 0; i < locale::tables().size(); ++i) {
      EXPECT_TRUE(locale::tables()[i].contains(std::string(window.title_key))) << locale::registry().locales[i].id;
    }
  }
  EXPECT_EQ(labels.size(), std::size(window_labels::kProgramWindows));
}

TEST_F(TrayMenuTest, ShowHidePetTurnsVisibleOverAndWritesEachTime) {
  ASSERT_TRUE(install_tray());
  ASSERT_TRUE(desktop.tray.choose("toggle"));
  EXPECT_TRUE(get_settings(*state)->visible);
  EXPECT_TRUE(stored()->visible);  // no pet is active: stored as visible all the same
  EXPECT_FALSE(stored()->activeId.has_value());
  ASSERT_TRUE(desktop.tray.choose("toggle"));
  EXPECT_FALSE(get_settings(*state)->visible);
  EXPECT_FALSE(stored()->visible);
  EXPECT_EQ(pet->refreshes, 2);
}

TEST_F(TrayMenuTest, AFailedToggleOrRecallIsReportedAndChangesNothing) {
  ASSERT_TRUE(install_tray());
  // The settings cannot be written: a folder stands where the file should be.
  std::filesystem::create_directories(dir / "settings.json");
  ASSERT_TRUE(desktop.tray.choose("toggle"));
  EXPECT_FALSE(get_settings(*state)->visible);
  EXPECT_EQ(pet->refreshes, 0);
  pet->recall_fails = true;
  ASSERT_TRUE(desktop.tray.choose("recall"));
  EXPECT_EQ(pet->recalls, 1);

  // The reports wait for the Quimbly window, which opens to show them.
  std::vector<std::string> errors;
  for (const auto& queued : quimbly->queued()) {
    if (queued.event == "settings-error") errors.push_back(queued.payload.get<std::string>());
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with(locale::t("host.settingsSave") + ": "));
  EXPECT_EQ(errors[1], locale::t("host.settingsSave") + ": no screen under the pointer");
}

TEST_F(TrayMenuTest, TheOtherItemsOpenRecallSpreadAndQuit) {
  ASSERT_TRUE(install_tray());
  ASSERT_TRUE(desktop.tray.choose("quimbly"));
  EXPECT_TRUE(quimbly->is_show_pending());
  EXPECT_EQ(threads.waiting(), 1u);  // the build started

  ASSERT_TRUE(desktop.tray.choose("recall"));
  EXPECT_EQ(pet->recalls, 1);

  // "Show held files" with no pet window does nothing visible; with one, the pet hears "lab-expand" and
  // takes the keyboard, for the panel it opens.
  ASSERT_TRUE(desktop.tray.choose("files"));
  EXPECT_TRUE(desktop.events.all().empty());
  ASSERT_TRUE(desktop.shell.create_window(window("pet")));
  ASSERT_TRUE(desktop.tray.choose("files"));
  EXPECT_FALSE(desktop.shell.window("pet")->focused);  // hidden: it stays so
  ASSERT_TRUE(desktop.shell.show("pet"));
  ASSERT_TRUE(desktop.shell.user_focuses("pet", false));  // the user types elsewhere
  ASSERT_FALSE(desktop.shell.window("pet")->focused);
  ASSERT_TRUE(desktop.tray.choose("files"));
  EXPECT_TRUE(desktop.shell.window("pet")->focused);
  auto emitted = desktop.events.all();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].target, "pet");
  EXPECT_EQ(emitted[1].event, "lab-expand");
  EXPECT_EQ(emitted[1].payload, json::Record(true));

  ASSERT_TRUE(desktop.tray.choose("settings"));  // not an item: nothing
  EXPECT_FALSE(desktop.shell.exit_status().has_value());
  ASSERT_TRUE(desktop.tray.choose("quit"));
  EXPECT_EQ(desktop.shell.exit_status(), 0);
}

// Where the desktop shows no status icons the pet's menu carries Quit, read each time the menu opens (a
// panel may come or go while the program runs); the entry is the pet page's call of "quit_app".
TEST_F(TrayMenuTest, ThePetsMenuOffersQuitWhileNoStatusAreaShowsTheIcon) {
  ASSERT_TRUE(desktop.shell.create_window(window("pet")));
  std::vector<std::string> calls;
  desktop.shell.set_command_handler([&calls](platform::Invocation& call) {
    calls.push_back(call.window + " " + call.command);
    call.answer.succeed(json::Record(nullptr));
    return true;
  });
  pet_menu::Menu menu;
  ASSERT_TRUE(menu.add(pet_menu_entries(desktop.tray)));
  pet_menu::install(desktop.shell, std::move(menu));
  struct Case {
    bool host;
    std::vector<platform::MenuEntry> offered;
  };
  for (const Case& row : {Case{true, {}}, Case{false, {{"Quit", "quit_app"}}}, Case{true, {}}}) {
    desktop.tray.set_host(row.host);
    EXPECT_EQ(*desktop.shell.user_opens_menu("pet"), row.offered) << "host " << row.host;
  }
  desktop.tray.set_host(false);
  ASSERT_TRUE(desktop.shell.user_opens_menu("pet"));
  ASSERT_TRUE(desktop.shell.user_chooses("pet", "quit_app"));
  EXPECT_EQ(calls, std::vector<std::string>{"pet quit_app"});
}

}  // namespace
}  // namespace quimbly::tray_menu
