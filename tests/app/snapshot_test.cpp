// The library snapshot, `refresh` of the pet window and `save_settings`, with real data directories;
// `get_state` also through the pages' loopback bridge, as a browser page calls it.
#include "app/snapshot.h"

#include <future>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/program_table.h"
#include "core/commands.h"
#include "core/state.h"
#include "quimbly_window/quimbly_window.h"
#include "testing/page_events.h"
#include "tray_menu/tray_menu.h"
#include "library/outfits.h"
#include "library/store.h"
#include "locale/locale.h"
#include "platform/linux/system_clock.h"
#include "platform/loopback/page_bridge.h"
#include "platform/sim/services.h"
#include "teaching/records.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly {
namespace {

// Writes only the pet's description, not the sheet it names. That is enough for the library to
// list the pet, but no learned layer can be built from it. Doubled braces in the format string
// stand for literal ones.
void seed_pet(const std::filesystem::path& data_dir, std::string_view id, std::string_view name) {
  testing::write_file(data_dir / "pets" / id / "pet.json",
                      fmt::format(R"({{"id": "{}", "displayName": "{}", "spritesheetPath": "spritesheet.webp"}})", id,
                                  name));
}

// Holds two listed pets and a hidden pet window over a temporary data directory. SetUp registers
// no settings, so a test calls start_with before it uses current, refresh or save_settings.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data_dir / "pets");
    seed_pet(data_dir, "mochi", "Mochi");
    seed_pet(data_dir, "bean", "Bean");
    platform::WindowConfig pet;
    pet.label = "pet";
    // The heights expected below keep this 208 / 192 proportion: a pet of size 96 is 104 high, and
    // one of size 280 is 303.3 high.
    pet.size = {192, 208};
    // Starts hidden, so a window found visible later was shown by the code under test.
    pet.visible = false;
    ASSERT_TRUE(desktop.shell.create_window(pet));
  }

  // Registers the root state with `settings`, also written as the file.
  void start_with(Settings settings) {
    // Memory and file start out equal, so a test can tell afterwards whether a save changed both
    // or neither.
    testing::write_file(settings_path(data_dir), json::pretty(to_json(settings)));
    auto root = std::make_shared<State>(data_dir, settings);
    // The program and the app must share one State; with two, a save through one would not be seen
    // through the other.
    program.root = root;
    app.manage(std::move(root));
  }

  // Reads the settings held in memory. Tests that care about the file read it separately.
  Settings current() { return *get_settings(**app.state<State>()); }
  // Returns a copy of the window as it is now, so call it again after each change. The window must
  // still exist.
  platform::sim::Window pet_window() { return *desktop.shell.window("pet"); }
  // Counts over the whole log since the fixture was made. A test that has already caused refreshes
  // has to compare with an earlier count.
  std::size_t library_changes() {
    std::size_t count = 0;
    for (const auto& emitted : desktop.events.all()) count += emitted.event == "library-changed";
    return count;
  }

  testing::TempDir dir;
  // Derived from dir, which therefore has to be declared first.
  std::filesystem::path data_dir = dir / "data";
  quimbly::testing::SimDesktop desktop{platform::Folders{dir / "xdg-data", dir / "cache", std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::Program program;
  app::App app{desktop.services(), clock, 1};
};

// The baseline for most tests. Each call builds an equal, independent value, so it serves both as
// what is sent and as what is expected. The place and the per-pet entries are filled in so that
// their loss would show.
Settings stored_settings() {
  Settings settings;
  settings.activeId = "mochi";
  settings.visible = true;
  settings.size = 160;
  settings.position = std::array<std::int32_t, 2>{300, 400};
  settings.positionScale = 2.0;
  settings.petHorizontalFlip["mochi"] = true;
  settings.petActivityPreferences["mochi"] = {"wave"};
  return settings;
}

// 1920 × 1080 points at scale 2.
platform::Display two_x_display() {
  platform::Display display;
  display.name = "hidpi";
  // 3840 × 2160 physical pixels divided by the scale of 2 give 1920 × 1080. The work area equals
  // the full size, so no panel takes space from it.
  display.size = {3840, 2160};
  display.work_size = {3840, 2160};
  display.scale_factor = 2;
  display.is_primary = true;
  return display;
}

// Covers both sides of the size limit, and which fields of an accepted save are taken from the
// page.
TEST_F(SnapshotTest, SaveSettingsRefusesSizesOutsideTheRangeAndKeepsTheStoredPosition) {
  start_with(stored_settings());
  std::string file_before = testing::read_file(settings_path(data_dir));

  // 79 and 281 lie just outside the accepted range of 80 to 280.
  for (std::uint32_t size : {79u, 281u, 0u}) {
    Settings sent = stored_settings();
    sent.size = size;
    // A valid change travels with the bad size, so a save that stored the good fields before
    // refusing would be noticed.
    sent.theme = "night";
    EXPECT_EQ(save_settings(app, program, sent), fail(locale::t("host.petSize"))) << size;
  }
  EXPECT_EQ(testing::read_file(settings_path(data_dir)), file_before);
  EXPECT_EQ(current(), stored_settings());
  EXPECT_EQ(library_changes(), 0u);

  // 280 is accepted; what the page sends for position, scale and the per-pet maps is not taken. The
  // stored place was measured on a 2× display, which is there, so showing the pet there keeps it.
  desktop.shell.set_displays({two_x_display()});
  Settings sent = stored_settings();
  sent.size = 280;
  sent.position = std::array<std::int32_t, 2>{1, 2};
  sent.positionScale = 1.0;
  sent.petHorizontalFlip.clear();
  sent.petActivityPreferences["bean"] = {"nap"};
  sent.petWardrobePreferences["mochi"] = wardrobe::PetWardrobePreference{};
  ASSERT_TRUE(save_settings(app, program, sent));
  // The size is the only difference from the baseline; the changed place, scale and per-pet
  // entries sent above must leave no trace.
  Settings expected = stored_settings();
  expected.size = 280;
  EXPECT_EQ(current(), expected);
  EXPECT_EQ(*Settings::from_text(testing::read_file(settings_path(data_dir))), expected);
  EXPECT_EQ(library_changes(), 1u);
  EXPECT_EQ(pet_window().size, (platform::PhysicalSize{280, 303}));  // 303.3 logical pixels high, at scale 1

  // 300 from a page reads as 280 and is accepted.
  auto read = Settings::from_text(R"({"size": 300, "activeId": "mochi"})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(save_settings(app, program, *read));
  EXPECT_EQ(current().size, 280u);
  // The text read above names no position, yet the stored one survives, since a save does not take
  // it from the sender.
  EXPECT_EQ(current().position, expected.position);
}

// Checks how unknown and repeated values are tidied when settings are stored, rather than refused.
TEST_F(SnapshotTest, SaveSettingsPutsThemeSkinAndCardsInOrder) {
  start_with(Settings{});
  struct Case {
    std::string theme, skin;
    std::optional<std::vector<std::string>> cards;
    std::string stored_theme, stored_skin;
    std::optional<std::vector<std::string>> stored_cards;
  };
  using Cards = std::vector<std::string>;
  // In the first row the second "memory" is dropped as a repeat and "weather" as unknown, leaving
  // memory, today, usage in first-seen order. Names are case-sensitive, so "Night" falls back to
  // "system". A list of unknown cards becomes an empty list, which is distinct from no list at
  // all.
  const Case cases[] = {
      {"night", "quimbly", Cards{"memory", "today", "memory", "weather", "usage"}, "night", "quimbly",
       Cards{"memory", "today", "usage"}},
      {"Night", "dark", std::nullopt, "system", "native", std::nullopt},
      {"clock", "native", Cards{"weather"}, "clock", "native", Cards{}},
      {"", "", Cards{"chats", "focus", "chats"}, "system", "native", Cards{"chats", "focus"}},
  };
  for (const auto& c : cases) {
    Settings sent;
    sent.theme = c.theme;
    sent.skin = c.skin;
    if (c.cards) {
      sent.homeCards.emplace();
      for (const auto& id : *c.cards) sent.homeCards->push_back({id});
    }
    ASSERT_TRUE(save_settings(app, program, sent)) << c.theme;
    Settings stored = current();
    EXPECT_EQ(stored.theme, c.stored_theme);
    EXPECT_EQ(stored.skin, c.stored_skin);
    // Stays optional so that the comparison tells an absent card list from an empty one.
    std::optional<Cards> cards;
    if (stored.homeCards) {
      cards.emplace();
      for (const auto& card : *stored.homeCards) cards->push_back(card.id);
    }
    EXPECT_EQ(cards, c.stored_cards) << c.theme;
  }
}

TEST_F(SnapshotTest, SaveSettingsThatIsRefusedOrCannotBeWrittenStoresNothing) {
  start_with(stored_settings());
  Settings sent = stored_settings();
  // A well-formed id without a folder: the library's own error for the missing pet has to come
  // through unchanged.
  sent.activeId = "ghost";
  auto refused = save_settings(app, program, sent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), library::read_pet(data_dir, "ghost").error());
  // This id would lead out of the pets folder and back in through a parent step. It is refused for
  // its form, although a pet named mochi exists.
  sent.activeId = "../mochi";
  EXPECT_EQ(save_settings(app, program, sent), fail(locale::t("host.petIdBad")));
  EXPECT_EQ(current(), stored_settings());

  // A write that fails keeps the settings from before, and nothing is refreshed.
  std::filesystem::remove(settings_path(data_dir));
  // A non-empty folder now stands where the settings file belongs, so the file cannot be put
  // there, whatever permissions the test runs with.
  testing::write_file(settings_path(data_dir) / "in-the-way", "");
  sent.activeId = "bean";
  auto unwritten = save_settings(app, program, sent);
  ASSERT_FALSE(unwritten);
  EXPECT_FALSE(unwritten.error().empty());
  // The new pet must not stay active in memory when it could not be written, or the running
  // program and its next start would disagree.
  EXPECT_EQ(current(), stored_settings());
  EXPECT_EQ(library_changes(), 0u);
}

// The window is visible after a refresh only if the settings say so and a pet is active; its size
// is applied in either case.
TEST_F(SnapshotTest, RefreshShowsHidesAndSizesThePetWindow) {
  Settings settings;
  settings.size = 96;
  start_with(settings);

  struct Case {
    bool visible;
    std::optional<std::string> active;
    bool shown_before, shown_after;
  };
  const Case cases[] = {
      {true, "mochi", false, true},
      {true, std::nullopt, true, false},  // no active pet: hidden
      {false, "mochi", true, false},
      {false, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    // Puts the window into its earlier state directly through the shell, so that each row starts
    // independently of the one before.
    ASSERT_TRUE(c.shown_before ? desktop.shell.show("pet") : desktop.shell.hide("pet"));
    // Changes the stored settings without refreshing, which leaves all effects on the window to
    // the refresh under test.
    ASSERT_TRUE((*app.state<State>())->update_settings([&](Settings& s) {
      s.visible = c.visible;
      s.activeId = c.active;
    }));
    ASSERT_TRUE(refresh(app, program));
    EXPECT_EQ(pet_window().visible, c.shown_after) << c.visible << " " << c.active.value_or("-");
    EXPECT_EQ(pet_window().logical_size(), (platform::LogicalSize{96, 104}));
  }

  // A pet window that already shows is left where it is.
  ASSERT_TRUE((*app.state<State>())->update_settings([](Settings& s) {
    s.visible = true;
    s.activeId = "mochi";
    // Deliberately different from the window's actual place below, so a refresh that restored the
    // saved position would be caught.
    s.position = std::array<std::int32_t, 2>{5, 5};
  }));
  ASSERT_TRUE(desktop.shell.show("pet"));
  ASSERT_TRUE(desktop.shell.set_outer_position("pet", {700, 500}));
  ASSERT_TRUE(refresh(app, program));
  EXPECT_EQ(pet_window().position, (platform::PhysicalPosition{700, 500}));

  // Without the pet window the snapshot still goes out.
  ASSERT_TRUE(desktop.shell.destroy("pet"));
  // The rows above have already sent snapshots, so only the increase says anything here.
  auto before = library_changes();
  ASSERT_TRUE(refresh(app, program));
  EXPECT_EQ(library_changes(), before + 1);
  EXPECT_EQ(desktop.events.all().back().target, "*");
}

TEST_F(SnapshotTest, AHiddenPetComesBackAtItsSavedPlaceOnTodaysScreensBeforeItShows) {
  // Saved on a display right of the primary, which has been unplugged since.
  Settings settings = stored_settings();
  // An x of 2500 lies beyond the 1920-pixel width of the one display that is left.
  settings.position = std::array<std::int32_t, 2>{2500, 300};
  settings.positionScale = 1.0;
  start_with(settings);
  ASSERT_TRUE(refresh(app, program));
  EXPECT_TRUE(pet_window().visible);
  // The default place on the 1920 × 1080 primary (a 30-pixel panel on top): bottom-right, inset 32.
  EXPECT_EQ(pet_window().position, (platform::PhysicalPosition{1728, 874}));
  // The corrected place replaces the saved one in memory and, as the next check shows, in the
  // file.
  EXPECT_EQ(current().position, (std::array<std::int32_t, 2>{1728, 874}));
  EXPECT_EQ(*load_settings(data_dir).position, (std::array<std::int32_t, 2>{1728, 874}));
}

TEST_F(SnapshotTest, ANewSizeKeepsThePetInsideTheScreensAndTheSameSizeDoesNotMoveIt) {
  // Snug in the bottom-right corner at size 160; the work area ends at 1920 × 1080.
  Settings settings = stored_settings();
  // The right edge is 1760 + 160 = 1920 and the bottom edge 906 + 174 = 1080, so any growth has to
  // push the window inwards.
  settings.position = std::array<std::int32_t, 2>{1760, 906};
  settings.positionScale = 1.0;
  start_with(settings);
  ASSERT_TRUE(refresh(app, program));
  ASSERT_EQ(pet_window().position, (platform::PhysicalPosition{1760, 906}));

  Settings sent = settings;
  sent.theme = "night";
  // The shell moves the window without touching the settings, so the saved place remains 1760,
  // 906.
  ASSERT_TRUE(desktop.shell.set_outer_position("pet", {10, 10}));  // moved by the user meanwhile
  ASSERT_TRUE(save_settings(app, program, sent));
  EXPECT_EQ(pet_window().position, (platform::PhysicalPosition{10, 10}));  // same size: not restored

  sent.size = 280;  // 280 × 304 no longer fits there
  ASSERT_TRUE(save_settings(app, program, sent));
  // 1920 - 280 = 1640 and 1080 - 304 = 776. The result starts from the saved corner, not from 10,
  // 10, where the larger window would have fitted without a move.
  EXPECT_EQ(pet_window().position, (platform::PhysicalPosition{1640, 776}));
  EXPECT_EQ(current().position, (std::array<std::int32_t, 2>{1640, 776}));
  EXPECT_EQ(load_settings(data_dir), current());
}

TEST_F(SnapshotTest, ANewLanguageRelabelsTheTrayAndSendsThePagesTheLibraryAgain) {
  start_with(stored_settings());
  quimbly_window::Quimbly quimbly{app.shell(), app, std::nullopt};
  // The tray needs a pet to act on, but this test picks no menu entry, so both actions merely
  // succeed.
  struct UnusedPet final : tray_menu::Pet {
    Status refresh() override { return ok(); }
    Status recall() override { return ok(); }
  };
  ASSERT_TRUE(tray_menu::install(app.tray(), app.shell(), quimbly, **app.state<State>(), std::make_shared<UnusedPet>()));
  // Copied because the language is shared by the whole process and has to be put back after the
  // test.
  const std::string before(locale::current());
  locale::set("zh");
  program_table::relabel(app, program);
  // Runs work queued for the main thread before the icon is read.
  desktop.shell.pump();
  auto icon = desktop.tray.icon();
  // Restored ahead of the assertions: a fatal one returns at once and would leave later tests in
  // the wrong language.
  locale::set(before);
  ASSERT_TRUE(icon);
  ASSERT_FALSE(icon->menu.empty());
  // Names the language explicitly, because the current one has already been switched back.
  EXPECT_EQ(icon->menu[0].text, locale::t_in("zh", "host.trayOpen"));
  EXPECT_EQ(library_changes(), 1u);
}

// With the pets folder gone, refresh must hand on the snapshot's own error and send no page a
// partial library.
TEST_F(SnapshotTest, RefreshFailsWithoutSendingWhenTheLibraryCannotBeListed) {
  start_with(Settings{});
  std::filesystem::remove_all(data_dir / "pets");
  auto failed = refresh(app, program);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), snapshot(app, program).error());
  EXPECT_EQ(library_changes(), 0u);
}

TEST_F(SnapshotTest, GetStateAnswersTheSnapshotThroughThePageBridge) {
  Settings settings;
  settings.activeId = "mochi";
  settings.visible = true;
  start_with(settings);
  auto table = program_table::make(app, program);
  ASSERT_TRUE(table) << table.error();
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(*table)));

  platform::Folders folders{.cache_home = dir / "cache"};
  auto bridge = platform::loopback::PageBridge::start(desktop.shell, folders, "app.quimbly.desktop", platform::loopback::program_windows(),
                                            platform::linux_::system_clock());
  ASSERT_TRUE(bridge.has_value()) << bridge.error();
  // Posts a command as the pet window's page would and returns the raw response body. The request
  // runs on another thread because this one has to pump the shell, and the references it captures
  // stay valid because the lambda waits for the reply.
  auto call = [&](std::string body) {
    auto reply = std::async(std::launch::async, [&] {
      httplib::Client client("127.0.0.1", (*bridge)->server().port());
      // The bridge's own secret goes with the call, and the second header names the window it
      // comes from.
      httplib::Headers headers{{"X-Quimbly-Secret", (*bridge)->server().secret()}, {"X-Quimbly-Window", "pet"}};
      auto response = client.Post("/ipc/invoke", headers, body, "application/json");
      return response ? response->body : std::string("no response");
    });
    // The loop does not run here: the call waits on the main thread until pumped.
    testing::eventually([&] {
      desktop.shell.pump();
      return reply.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    });
    return reply.get();
  };

  // The pets come sorted by id, so bean precedes mochi although it was seeded second. "custom" is
  // empty because neither pet has a sheet to build an archive from.
  std::string expected =
      R"({"ok":{"pets":[)"
      R"({"id":"bean","displayName":"Bean","description":"","spriteVersionNumber":1,"spritesheetPath":"spritesheet.webp","revision":"","behavior":null,"fingerprint":""},)"
      R"({"id":"mochi","displayName":"Mochi","description":"","spriteVersionNumber":1,"spritesheetPath":"spritesheet.webp","revision":"","behavior":null,"fingerprint":""}],)"
      R"("settings":{"activeId":"mochi","visible":true,"paused":false,"size":160,"position":null,"positionScale":null,)"
      R"("behaviors":{},"theme":"system","skin":"native","homeCards":null},)"
      R"("drafts":[],"custom":{}}})";
  // The body as sent, so that the record's key order shows.
  EXPECT_EQ(call(R"({"command": "get_state"})"), expected);

  // save_settings from the pet window goes the same way; a size of 79 is refused.
  auto refused = *json::parse(call(R"({"command": "save_settings", "args": {"settings": {"size": 79}}})"));
  EXPECT_EQ(refused, (json::Value{{"error", locale::t("host.petSize")}}));

  // Settings the reader cannot hold never reach the command; the stored file stays as it was.
  const std::string file_before = testing::read_file(settings_path(data_dir));
  // 60,000 nested arrays go too deep for the reader, and 1e400 below exceeds what a double can
  // hold. Both are answered as malformed calls, not as refused settings.
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  for (const std::string& settings : {R"({"behaviors": {"a": )" + deep + "}}", std::string(R"({"positionScale": 1e400})")}) {
    EXPECT_EQ(call(R"({"command": "save_settings", "args": {"settings": )" + settings + "}}"),
              R"(expected {"command": name, "args": {...}})");
  }
  EXPECT_EQ(testing::read_file(settings_path(data_dir)), file_before);
  // Takes the command handler out of the shell while the bridge and the app still exist.
  desktop.shell.set_command_handler({});
}

// An outfit delivered for a pet shows in the snapshot every page receives, can be previewed on the
// desktop pet, and goes again with the program's own command rows.
// Each pet's learned layer rides along, read from its saved-action archive, for the pet page to play.
// A pet whose archive cannot be built (here: its sheet is missing) has none, and the others still do.
TEST_F(SnapshotTest, ThePetsLearnedLayersComeFromTheirArchives) {
  start_with(Settings{});
  teaching::Layer layer;
  // The map key "hop" is the name by which the rule's step below refers to this action.
  layer.actions["hop"] = teaching::CustomAction{.label = "Hop", .image = "assets/hop.png", .durations = {100, 100}};
  layer.rules.push_back(teaching::Rule{.id = "hop-often",
                                       .label = "Hop often",
                                       .when = teaching::Trigger{teaching::EveryTrigger{5}},
                                       .steps = {teaching::Step{.play = "hop"}}});
  // The archive is planted ready-made, so mochi's layer can be read even though its sheet is
  // missing. Its revision of 3 should come back as the current version in the history.
  testing::write_file(data_dir / "pets" / "mochi" / "custom" / "action-library.json",
                      json::pretty(json::Record{{"revision", 3}, {"layer", teaching::to_json(layer)}, {"items", json::Record::array()}}));

  auto current = snapshot(app, program);
  ASSERT_TRUE(current) << current.error();
  // Only mochi has an entry: bean, with neither archive nor sheet, is left out without failing the
  // snapshot.
  ASSERT_EQ(current->custom.size(), 1u);
  EXPECT_EQ(current->custom.at("mochi"), teaching::to_json(teaching::Custom{.history = {.current = 3, .versions = {}}, .layer = layer}));
  // Also pins the JSON form that pages receive, where no archived items means an empty array and
  // not null.
  EXPECT_EQ(json::compact(to_json(*current)["custom"]["mochi"]["history"]), R"({"current":3,"versions":[]})");
}

// Follows one outfit from delivery to deletion, using the assembled command table for every step
// after the installation.
TEST_F(SnapshotTest, AnInstalledOutfitIsListedPreviewedAndDeletedThroughTheProgramsRows) {
  // Two steps up from this source file is the tests folder. The path is fixed at compile time, so
  // the source tree has to be present when the test runs.
  const std::filesystem::path fixture = std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures/packages";
  ASSERT_TRUE(library::import(data_dir, fixture / "good"));
  const std::filesystem::path delivery = dir / "inbox" / "sun";
  std::filesystem::create_directories(delivery / "outfits");
  // Reuses the sheet of the moon outfit under a new name, which gives the delivery a real picture
  // made for the same pet.
  std::filesystem::copy_file(fixture / "good/outfits/moon.png", delivery / "outfits/sun.png");
  testing::write_file(delivery / "outfit.json",
                      R"({"petId": "tangerine", "outfit": {"id": "sun", "displayName": "Sun", "spritesheetPath": "outfits/sun.png"}})");
  auto arrival = library::install_outfit(data_dir, delivery);
  ASSERT_TRUE(arrival) << arrival.error();
  EXPECT_EQ(*arrival, (library::OutfitArrival{"tangerine", "sun", "Sun", false}));

  start_with(Settings{});
  auto table = program_table::make(app, program);
  ASSERT_TRUE(table) << table.error();
  commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(*table)));
  // Invokes a command as the "quimbly" window and turns the callback's answer into a return value,
  // so the steps below run strictly one after another.
  auto call = [&](std::string command, json::Value args) {
    std::promise<Result<json::Record>> answer;
    desktop.shell.invoke("quimbly", std::move(command), std::move(args),
                         [&](Result<json::Record> outcome) { answer.set_value(std::move(outcome)); });
    return testing::get(answer.get_future());
  };
  // Collects tangerine's outfit ids in snapshot order. A pet without a wardrobe is skipped, so a
  // missing one gives an empty list.
  auto outfits_in = [](const json::Record& snapshot) {
    std::vector<std::string> ids;
    for (const auto& pet : snapshot["pets"]) {
      if (pet["id"] != "tangerine" || !pet.contains("wardrobe")) continue;
      for (const auto& outfit : pet["wardrobe"]["outfits"]) ids.push_back(outfit["id"].get<std::string>());
    }
    return ids;
  };
  auto state = call("get_state", json::Value::object());
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(outfits_in(*state), (std::vector<std::string>{"moon", "sun"}));

  // A null record is the answer of a command that succeeds with nothing to return. The preview
  // also has to leave the pet visible.
  EXPECT_EQ(call("preview_on_desktop", {{"preview", {{"petId", "tangerine"}}}}), json::Record(nullptr));
  EXPECT_TRUE(current().visible);
  EXPECT_EQ(desktop.events.all().back().event, "preview-steps");

  // The answer is the outfit's display name, "Sun", not the id "sun" that was sent.
  EXPECT_EQ(call("delete_pet_outfit", {{"petId", "tangerine"}, {"outfitId", "sun"}}), json::Record("Sun"));
  const auto changed = desktop.events.all();
  // Searched from the end because earlier snapshots in the log may still list the deleted outfit.
  // The log is copied first, so the iterators stay valid.
  auto last = std::find_if(changed.rbegin(), changed.rend(), [](const auto& e) { return e.event == "library-changed"; });
  ASSERT_NE(last, changed.rend());
  EXPECT_EQ(outfits_in(last->payload), std::vector<std::string>{"moon"});
  EXPECT_FALSE(std::filesystem::exists(data_dir / "pets/tangerine/outfits/sun.png"));
}

}  // namespace
}  // namespace quimbly
