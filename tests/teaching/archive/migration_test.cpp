// The first build of a pet's archive from what the pet already has: its sheet and sleep strip, the
// older teaching history with its version layers, its pending drafts and its current layer. Each test
// makes that older data itself, with real PNG strips and sheets.
#include "teaching/archive/migration.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/files.h"
#include "base/image.h"
#include "base/json.h"
#include "base/resources.h"
#include "library/atlas.h"
#include "library/store.h"
#include "library/teaching_strip.h"
#include "locale/locale.h"
#include "teaching/folders.h"
#include "testing/english.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::teaching::archive {
namespace {

namespace fs = std::filesystem;
using quimbly::testing::read_file;
using quimbly::testing::write_file;

constexpr std::uint32_t kCellW = library::CELL_WIDTH;
constexpr std::uint32_t kCellH = library::CELL_HEIGHT;

// ---- Pictures ----------------------------------------------------------------------------------------

std::string png(const image::Picture& picture) {
  auto bytes = image::encode_png(picture);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

// A strip of `frames` cells with one visible pixel in each, placed and coloured after `seed`, so that
// strips of different seeds differ.
std::string strip(std::uint32_t frames, std::uint8_t seed) {
  image::Picture picture = image::Picture::blank(frames * kCellW, kCellH);
  for (std::uint32_t f = 0; f < frames; ++f) {
    std::uint8_t* pixel = picture.pixel(f * kCellW + seed % 100, 40 + f);
    pixel[0] = seed;
    pixel[1] = static_cast<std::uint8_t>(f);
    pixel[2] = 9;
    pixel[3] = 255;
  }
  return png(picture);
}

// A sheet of `width` × `height` with a visible pixel, coloured after its row and column, in every used
// cell of each base-action row that fits.
image::Picture sheet_picture(std::uint32_t width = library::ATLAS_WIDTH, std::uint32_t height = library::ATLAS_HEIGHT_V1) {
  image::Picture picture = image::Picture::blank(width, height);
  for (std::uint32_t row = 0; row < library::BASE_ACTIONS.size(); ++row) {
    for (std::uint32_t col = 0; col < library::USED_CELLS[row]; ++col) {
      const std::uint32_t x = col * kCellW + 10 + row, y = row * kCellH + 20 + col;
      if (x >= width || y >= height) continue;
      std::uint8_t* pixel = picture.pixel(x, y);
      pixel[0] = static_cast<std::uint8_t>(row * 20);
      pixel[1] = static_cast<std::uint8_t>(col * 30);
      pixel[2] = 7;
      pixel[3] = 255;
    }
  }
  return picture;
}

// ---- Older data --------------------------------------------------------------------------------------

// One base action as the packed sprite-atlas contract describes it.
struct BaseRow {
  std::string label;
  std::uint32_t row = 0;
  std::vector<std::uint32_t> durations;
};

BaseRow contract_row(std::string_view name) {
  const auto text = resources::find(library::kAtlasContractPath);
  EXPECT_TRUE(text);
  const json::Value animation = json::parse(*text).value()["animations"][std::string(name)];
  return {animation["label"].get<std::string>(), animation["row"].get<std::uint32_t>(),
          animation["durations"].get<std::vector<std::uint32_t>>()};
}

CustomAction action(std::string label, std::string image, std::size_t frames,
                    std::optional<std::array<std::uint64_t, 2>> loop = std::nullopt) {
  return {std::move(label), std::move(image), std::vector<std::uint32_t>(frames, 120), loop};
}

// "assets/<first 16 hex of the SHA-256>.png".
std::string stored_name(std::string_view bytes) { return "assets/" + digest::sha256_hex(bytes).substr(0, 16) + ".png"; }

// Every file under `folder` with its content, leaving out the temporary files a write cut off before its
// rename leaves behind.
std::map<std::string, std::string> tree(const fs::path& folder) {
  std::map<std::string, std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".tmp")) continue;
    files[fs::relative(entry.path(), folder).string()] = entry.is_directory() ? "/" : read_file(entry.path());
  }
  return files;
}

// The same without the strip files under custom/assets/ of every pet.
std::map<std::string, std::string> tree_without_strips(const fs::path& folder) {
  auto files = tree(folder);
  std::erase_if(files, [](const auto& file) { return file.first.find("/custom/assets") != std::string::npos; });
  return files;
}

class ArchiveMigration : public quimbly::testing::EnglishTest {
 protected:
  fs::path data() const { return temp_.path() / "data"; }
  fs::path pet_dir(std::string_view id) const { return data() / "pets" / id; }
  fs::path custom(std::string_view id) const { return custom_dir(data(), id); }

  // pets/<id>/pet.json and its sheet; a sleep strip when given.
  void write_pet(const fs::path& data_dir, std::string_view id, const std::string& sheet,
                 const std::optional<std::string>& sleep = std::nullopt) const {
    json::Value pet = json::Value::object();
    pet["id"] = std::string(id);
    pet["displayName"] = "Test pet";
    pet["spritesheetPath"] = "spritesheet.png";
    if (sleep) pet["sleepStrip"] = "sleep/strip.png";
    write_file(data_dir / "pets" / id / "pet.json", json::pretty(pet));
    write_file(data_dir / "pets" / id / "spritesheet.png", sheet);
    if (sleep) write_file(data_dir / "pets" / id / "sleep" / "strip.png", *sleep);
  }
  void write_pet(std::string_view id, const std::optional<std::string>& sleep = std::nullopt) const {
    write_pet(data(), id, sheet(), sleep);
  }

  void write_history(const fs::path& data_dir, std::string_view id, const History& history) const {
    write_file(custom_dir(data_dir, id) / "history.json", json::pretty(to_json(history)));
  }

  void write_layer(const fs::path& data_dir, std::string_view id, std::string_view file_name, const Layer& layer) const {
    write_file(custom_dir(data_dir, id) / "versions" / file_name, json::pretty(to_json(layer)));
  }

  // drafts/<draft_id>/ with its manifest, its strips (`strips` by action name) and when it came.
  void write_draft(const fs::path& data_dir, std::string_view draft_id, std::string_view pet_id, std::string summary,
                   const Actions& actions, const std::map<std::string, std::string>& strips,
                   std::uint64_t received_at) const {
    Teaching manifest;
    manifest.kind = "pet-teaching";
    manifest.schema_version = 1;
    manifest.pet_id = std::string(pet_id);
    manifest.summary = std::move(summary);
    manifest.actions = actions;
    const fs::path folder = data_dir / "drafts" / draft_id;
    write_file(folder / "teaching.json", json::pretty(to_json(manifest)));
    for (const auto& [name, action] : actions) write_file(folder / action.image, strips.at(name));
    write_file(folder / "received.json", fmt::format(R"({{"receivedAt": {}}})", received_at));
  }

  const std::string& sheet() const {
    static const std::string bytes = png(sheet_picture());
    return bytes;
  }

  Result<Collection> load(std::string_view id) const { return migration::load(data(), id, clock_); }
  Result<Collection> load(const fs::path& data_dir, std::string_view id) const {
    return migration::load(data_dir, id, clock_);
  }

  quimbly::testing::TempDir temp_;
  clock::TestClock clock_;
};

// The older data of pet "mochi": three accepted versions (the history lists them out of order), the
// third current with a rule; one action carried by the first two versions and again by a pending draft;
// drafts of another pet, an intake under way and a broken draft beside them.
struct OlderData {
  std::string wave = strip(4, 1), hop = strip(5, 2), spin = strip(6, 3), nap = strip(3, 4), other = strip(2, 5);
  CustomAction wave_action = action("Wave", "strips/wave.png", 4);
  CustomAction hop_action = action("Hop", "strips/hop.png", 5);
  CustomAction spin_action = action("Spin", "strips/spin.png", 6, std::array<std::uint64_t, 2>{2, 4});
  Layer current;
};

class ArchiveBuild : public ArchiveMigration {
 protected:
  // Writes the older data into `data_dir`.
  void write_older_data(const fs::path& data_dir) {
    write_pet(data_dir, "mochi", sheet());
    const fs::path folder = custom_dir(data_dir, "mochi");
    write_file(folder / "strips" / "wave.png", older_.wave);
    write_file(folder / "strips" / "hop.png", older_.hop);
    write_file(folder / "strips" / "spin.png", older_.spin);
    write_history(data_dir, "mochi", History{3, {{3, "third", 3000}, {1, "first", 1000}, {2, "second", 2000}}});
    write_layer(data_dir, "mochi", "1.json", Layer{{{"wave", older_.wave_action}}, {}});
    write_layer(data_dir, "mochi", "2.json", Layer{{{"wave", older_.wave_action}, {"hop", older_.hop_action}}, {}});
    write_layer(data_dir, "mochi", "3.json", older_.current);

    const CustomAction draft_wave = action("Wave", "actions/wave.png", 4);
    const CustomAction draft_nap = action("Nap", "actions/nap.png", 3);
    write_draft(data_dir, "1700000000-0a1b2c3d", "mochi", "Naps", {{"wave", draft_wave}, {"nap", draft_nap}},
                {{"wave", older_.wave}, {"nap", older_.nap}}, 5000);
    write_draft(data_dir, ".intake-1700000001", "mochi", "Under way", {{"hidden", action("Hidden", "actions/h.png", 2)}},
                {{"hidden", older_.other}}, 6000);
    write_draft(data_dir, "1700000002-ffffffff", "other", "Elsewhere",
                {{"elsewhere", action("Elsewhere", "actions/e.png", 2)}}, {{"elsewhere", older_.other}}, 7000);
    write_file(data_dir / "drafts" / "1700000003-broken" / "teaching.json", "{");
  }

  void SetUp() override {
    ArchiveMigration::SetUp();
    auto rule = json::read_text<Rule>(R"({"id": "spin-often", "label": "Spin", "when": {"type": "every",
                                          "minutes": 30.0}, "do": [{"play": "spin"}]})");
    ASSERT_TRUE(rule) << rule.error();
    older_.current = Layer{{{"hop", older_.hop_action}, {"spin", older_.spin_action}}, {*rule}};
  }

  OlderData older_;
};

TEST_F(ArchiveBuild, KeepsEveryActionThePetHadWithWhereItFirstCameFrom) {
  write_older_data(data());
  const auto legacy = tree(data() / "drafts");
  const auto history_before = read_file(custom("mochi") / "history.json");
  const auto versions_before = tree(custom("mochi") / "versions");

  auto built = load("mochi");
  ASSERT_TRUE(built) << built.error();

  // The originals: each base-action row of the sheet, cut whole, as the contract describes it.
  const image::Picture sheet = sheet_picture();
  ASSERT_EQ(built->items.size(), library::BASE_ACTIONS.size() + 4);
  for (std::size_t i = 0; i < library::BASE_ACTIONS.size(); ++i) {
    const std::string_view name = library::BASE_ACTIONS[i];
    SCOPED_TRACE(name);
    const SavedAction& item = built->items[i];
    const BaseRow row = contract_row(name);
    EXPECT_EQ(item.name, name);
    EXPECT_EQ(item.action.label, row.label);
    EXPECT_EQ(item.action.durations, row.durations);
    EXPECT_EQ(item.action.loop_frames, std::nullopt);
    EXPECT_EQ(item.created_at, 0u);
    EXPECT_EQ(item.summary, "");
    EXPECT_TRUE(item.used);
    EXPECT_TRUE(item.original);
    const std::string stored = read_file(custom("mochi") / item.action.image);
    EXPECT_EQ(item.action.image, stored_name(stored));
    auto cut = image::decode(stored);
    ASSERT_TRUE(cut) << cut.error();
    const image::Picture expected =
        image::crop(sheet, 0, row.row * kCellH, static_cast<std::uint32_t>(row.durations.size()) * kCellW, kCellH);
    EXPECT_EQ(cut->width, expected.width);
    EXPECT_EQ(cut->height, kCellH);
    EXPECT_TRUE(cut->rgba == expected.rgba);
  }

  // Then the versions in ascending order (an action of two keeps the lower one's date and summary),
  // then the pending draft's new action, not used; the intake under way and the other pet's draft add
  // nothing, and no "sleep" original for a pet without a sleep strip.
  struct Expected {
    std::string name;
    CustomAction action;
    const std::string* bytes;
    std::uint64_t created_at;
    std::string summary;
    bool used;
  };
  const Expected learned[] = {
      {"wave", older_.wave_action, &older_.wave, 1000, "first", true},
      {"hop", older_.hop_action, &older_.hop, 2000, "second", true},
      {"spin", older_.spin_action, &older_.spin, 3000, "third", true},
      {"nap", action("Nap", "", 3), &older_.nap, 5000, "Naps", false},
  };
  for (std::size_t i = 0; i < std::size(learned); ++i) {
    const Expected& want = learned[i];
    SCOPED_TRACE(want.name);
    const SavedAction& item = built->items[library::BASE_ACTIONS.size() + i];
    CustomAction stored = want.action;
    stored.image = stored_name(*want.bytes);
    EXPECT_EQ(item.name, want.name);
    EXPECT_EQ(item.action, stored);
    EXPECT_EQ(item.id, identity(want.name, stored));
    EXPECT_EQ(item.created_at, want.created_at);
    EXPECT_EQ(item.summary, want.summary);
    EXPECT_EQ(item.used, want.used);
    EXPECT_FALSE(item.original);
    EXPECT_EQ(read_file(custom("mochi") / stored.image), *want.bytes);
  }

  // The current layer, rules and all, now names the stored strips; the revision is the history's.
  EXPECT_EQ(built->revision, 3u);
  Layer expected_layer = older_.current;
  expected_layer.actions["hop"].image = stored_name(older_.hop);
  expected_layer.actions["spin"].image = stored_name(older_.spin);
  EXPECT_EQ(built->layer, expected_layer);

  // The file holds exactly what came back; the older files stay as they were.
  EXPECT_EQ(read_json<Collection>(file_path(data(), "mochi")), *built);
  EXPECT_EQ(tree(data() / "drafts"), legacy);
  EXPECT_EQ(read_file(custom("mochi") / "history.json"), history_before);
  EXPECT_EQ(tree(custom("mochi") / "versions"), versions_before);

  // A second load reads the file and changes nothing, whatever the time.
  const auto after_build = tree(data());
  clock_.advance(std::chrono::hours(24));
  EXPECT_EQ(load("mochi"), *built);
  EXPECT_EQ(tree(data()), after_build);
}

// The build killed at each step of each of its file writes in turn (a strip's or the archive's: before
// the temporary file is made, written, flushed, renamed, or its folder flushed) is done again by the next
// load, ending exactly as a build that was never interrupted. Each test takes a run of steps, so that no
// one of them comes near the time a test is given; the last run must see the build complete.
class ArchiveKilledBuild : public ArchiveBuild, public ::testing::WithParamInterface<int> {
 public:
  static constexpr int kStepsPerTest = 10;
  // More write steps than the build takes (nine originals, four learned strips and the archive, five
  // steps each); raise it when the build comes to write more.
  static constexpr int kMostSteps = 100;
};

TEST_P(ArchiveKilledBuild, IsDoneAgainCleanlyByTheNextLoad) {
  const fs::path original = temp_.path() / "original";
  write_older_data(original);
  const fs::path whole = temp_.path() / "whole";
  fs::copy(original, whole, fs::copy_options::recursive);
  const auto reference = load(whole, "mochi");
  ASSERT_TRUE(reference) << reference.error();
  const auto reference_tree = tree(whole);

  constexpr int kKilled = 86;
  bool completed = false;
  for (int step = GetParam(); step < GetParam() + kStepsPerTest && !completed; ++step) {
    SCOPED_TRACE(step);
    const fs::path run = temp_.path() / ("run-" + std::to_string(step));
    fs::copy(original, run, fs::copy_options::recursive);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      int seen = 0;
      files::detail::set_write_hook([&seen, step](files::WriteStep, const fs::path&) {
        if (++seen == step) ::_exit(kKilled);
        return 0;
      });
      ::_exit(load(run, "mochi") ? 0 : 1);
    }
    const int status = quimbly::testing::wait_child(child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 1) << "the build failed without being killed";
    completed = WEXITSTATUS(status) == 0;

    const auto redone = load(run, "mochi");
    ASSERT_TRUE(redone) << redone.error();
    EXPECT_EQ(*redone, *reference);
    EXPECT_EQ(tree(run), reference_tree);
    fs::remove_all(run);
  }
  if (GetParam() + kStepsPerTest > kMostSteps) {
    EXPECT_TRUE(completed) << "the build takes more write steps";
  }
}

INSTANTIATE_TEST_SUITE_P(FromStep, ArchiveKilledBuild,
                         ::testing::Range(1, ArchiveKilledBuild::kMostSteps, ArchiveKilledBuild::kStepsPerTest));

TEST_F(ArchiveMigration, ThePetsSleepStripOrTheSampleOneBecomesTheSleepOriginal) {
  const std::string own = strip(library::ATLAS_COLUMNS * 2, 11);
  const auto sample = resources::find(migration::kSampleSleepPath);
  ASSERT_TRUE(sample);
  ASSERT_EQ(library::validate_strip(*sample, library::kSleepFrames), "png");
  struct Case {
    std::string pet;
    std::optional<std::string> sleep;
    std::optional<std::string> kept;  // the sleep original's strip; none when there is none
  };
  const Case cases[] = {
      {"pimsy", std::nullopt, std::string(*sample)},
      {"pimsy", own, own},
      {"mochi", own, own},
      {"mochi", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pet + (c.sleep ? " with its own sleep strip" : " without a sleep strip"));
    fs::remove_all(data());
    write_pet(c.pet, c.sleep);
    auto built = load(c.pet);
    ASSERT_TRUE(built) << built.error();
    ASSERT_EQ(built->items.size(), library::BASE_ACTIONS.size() + (c.kept ? 1 : 0));
    if (!c.kept) continue;
    const SavedAction& sleep = built->items.back();
    CustomAction expected = migration::sample_sleep_action();
    EXPECT_EQ(expected.label, "睡觉");
    EXPECT_EQ(expected.durations, (std::vector<std::uint32_t>{160, 220, 300, 180, 175, 175, 175, 175, 175, 175, 175,
                                                              175, 140, 320, 290, 220}));
    EXPECT_EQ(expected.loop_frames, (std::array<std::uint64_t, 2>{5, 12}));
    expected.image = stored_name(*c.kept);
    EXPECT_EQ(sleep.name, "sleep");
    EXPECT_EQ(sleep.action, expected);
    EXPECT_EQ(sleep.created_at, 0u);
    EXPECT_TRUE(sleep.used);
    EXPECT_TRUE(sleep.original);
    EXPECT_EQ(read_file(custom(c.pet) / expected.image), *c.kept);
  }
}

// Every file of versions/ whose name is a 32-bit revision adds its actions, in revision order; the ones
// the history does not list come with no date and no summary. Other names are never read.
TEST_F(ArchiveMigration, VersionFilesTheHistoryDoesNotListAreReadByTheirRevision) {
  write_pet("mochi");
  write_history(data(), "mochi", History{0, {{1, "first", 1000}}});
  struct File {
    std::string name;
    std::string action;  // its one action; "" for a file that is not a version and holds no JSON
  };
  const File files[] = {
      {"1.json", "listed"},    {"9.json", "nine"},          {"007.json", "seven"},   {"+8.json", "eight"},
      {"4294967295.json", "last"}, {"7.JSON", ""},          {"seven.json", ""},      {"4294967296.json", ""},
      {"-2.json", ""},         {"1e3.json", ""},            {"+.json", ""},          {".json", ""},
      {"3.json.bak", ""},      {"++4.json", ""},
  };
  std::map<std::string, std::string> strips;
  std::uint8_t seed = 20;
  for (const File& file : files) {
    if (file.action.empty()) {
      write_file(custom("mochi") / "versions" / file.name, "not a layer");
      continue;
    }
    strips[file.action] = strip(2, seed++);
    write_file(custom("mochi") / "strips" / (file.action + ".png"), strips[file.action]);
    write_layer(data(), "mochi", file.name, Layer{{{file.action, action(file.action, "strips/" + file.action + ".png", 2)}}, {}});
  }

  auto built = load("mochi");
  ASSERT_TRUE(built) << built.error();
  struct Expected {
    std::string name;
    std::uint64_t created_at;
    std::string summary;
  };
  const Expected expected[] = {{"listed", 1000, "first"}, {"seven", 0, ""}, {"eight", 0, ""}, {"nine", 0, ""}, {"last", 0, ""}};
  ASSERT_EQ(built->items.size(), library::BASE_ACTIONS.size() + std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const SavedAction& item = built->items[library::BASE_ACTIONS.size() + i];
    EXPECT_EQ(item.name, expected[i].name);
    EXPECT_EQ(item.created_at, expected[i].created_at) << item.name;
    EXPECT_EQ(item.summary, expected[i].summary) << item.name;
    EXPECT_TRUE(item.used) << item.name;
    EXPECT_EQ(item.action.image, stored_name(strips[item.name]));
  }
  EXPECT_EQ(built->revision, 0u);
  EXPECT_EQ(built->layer, Layer{});
}

// A build that fails writes no archive and nothing else but strips, so the next load tries it whole.
TEST_F(ArchiveMigration, ABuildThatFailsSaysWhyAndWritesNoArchive) {
  const fs::path versions = custom("mochi") / "versions";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"a sheet a row too short",
       [&] { write_pet(data(), "mochi", png(sheet_picture(library::ATLAS_WIDTH, 8 * kCellH))); },
       "The sprite sheet of 1536 × 1664 is too small for the row of \"review\", which needs 1152 × 1872"},
      {"a sheet a column too narrow",
       [&] { write_pet(data(), "mochi", png(sheet_picture(7 * kCellW, library::ATLAS_HEIGHT_V1))); },
       "The sprite sheet of 1344 × 1872 is too small for the row of \"running-right\", which needs 1536 × 416"},
      {"a sheet past the largest atlas",
       [&] { write_pet(data(), "mochi", png(sheet_picture(library::ATLAS_WIDTH, library::ATLAS_HEIGHT_V2 + 1))); },
       "image of 1536 × 2289 pixels exceeds the limit of 3514368 pixels"},
      {"a sheet that is no picture", [&] { write_pet(data(), "mochi", "not a picture"); },
       "The image is neither PNG nor WebP"},
      {"a sheet that is missing",
       [&] {
         write_pet("mochi");
         fs::remove(pet_dir("mochi") / "spritesheet.png");
       },
       "No such file or directory (os error 2)"},
      {"a sleep strip without 16 frames", [&] { write_pet("mochi", strip(15, 3)); },
       "16 帧的动作图应为 3072 × 208，实际为 2880 × 208"},
      {"a listed version whose file is missing",
       [&] {
         write_pet("mochi");
         write_history(data(), "mochi", History{1, {{1, "first", 1000}, {2, "second", 2000}}});
         write_layer(data(), "mochi", "1.json", Layer{});
       },
       (versions / "2.json").string() + "：No such file or directory (os error 2)"},
      {"the current version's file damaged",
       [&] {
         write_pet("mochi");
         write_history(data(), "mochi", History{1, {{1, "first", 1000}}});
         write_file(versions / "1.json", "{");
       },
       (versions / "1.json").string() + " 格式有误：EOF while parsing an object at line 1 column 1"},
      {"a version's strip that is missing",
       [&] {
         write_pet("mochi");
         write_history(data(), "mochi", History{1, {{1, "first", 1000}}});
         write_layer(data(), "mochi", "1.json", Layer{{{"wave", action("Wave", "strips/wave.png", 4)}}, {}});
       },
       "No such file or directory (os error 2)"},
      {"a history that cannot be read",
       [&] {
         write_pet("mochi");
         write_file(custom("mochi") / "history.json", "[");
       },
       locale::t("host.trickHistoryBad")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    c.make();
    const auto before = tree(data());
    auto built = load("mochi");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), c.error);
    EXPECT_FALSE(fs::exists(file_path(data(), "mochi")));
    // Strips the build stored on its way stay for the next one (with the custom folder that holds them).
    auto after = tree_without_strips(data());
    std::erase_if(after, [&](const auto& file) { return file.first.ends_with("/custom") && !before.contains(file.first); });
    EXPECT_EQ(after, before);
  }
}

// Whatever stands at action-library.json is what the archive is: it is read, never checked against the
// pet's files, never rebuilt.
TEST_F(ArchiveMigration, AnExistingArchiveIsReturnedAsRead) {
  const fs::path file = file_path(data(), "mochi");
  const std::string stored = R"({
  "revision": 5,
  "layer": {"actions": {"wave": {"label": "Wave", "image": "nowhere/wave.png", "durations": [100]}}, "rules": []},
  "items": [{"id": "000000000000000000000000", "name": "gone", "createdAt": 12, "summary": "old", "used": false,
             "action": {"label": "Gone", "image": "assets/0000000000000000.png", "durations": [1, 2]},
             "current": true, "later": "kept unread"}],
  "written": "by a later program"
})";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string result;  // the collection in compact form, or the error
  };
  const Case cases[] = {
      {"a file whose strips are all missing", [&] { write_file(file, stored); },
       R"({"revision":5,"layer":{"actions":{"wave":{"label":"Wave","image":"nowhere/wave.png","durations":[100]}},)"
       R"("rules":[]},"items":[{"id":"000000000000000000000000","name":"gone","action":{"label":"Gone",)"
       R"("image":"assets/0000000000000000.png","durations":[1,2]},"createdAt":12,"summary":"old","used":false,)"
       R"("original":false,"current":false}]})"},
      {"a file without items", [&] { write_file(file, R"({"revision": 1, "layer": {}})"); },
       file.string() + " 格式有误：missing field `items` at line 1 column 28"},
      {"a folder", [&] { fs::create_directories(file); }, file.string() + "：Not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    write_pet("mochi");
    c.make();
    const auto before = tree(data());
    auto loaded = load("mochi");
    EXPECT_EQ(loaded ? json::compact(to_json(*loaded)) : loaded.error(), c.result);
    EXPECT_EQ(tree(data()), before);
  }
}

// A first start stores the sample pet with its folder of learned things made ahead, so that no picture is
// cut or encoded before the pet shows. That folder must be exactly what the build makes of the sample
// stored the long way: the same archive, the same strips, byte for byte; loading it then builds nothing.
TEST_F(ArchiveMigration, TheSamplePetsReadyMadeArchiveIsTheOneItsFirstBuildMakes) {
  const fs::path built = data() / "built";
  const fs::path ready = data() / "ready";
  auto sample = library::sample_package();
  ASSERT_TRUE(sample) << sample.error();
  auto stored = library::store_package(built, *sample);
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_FALSE(fs::exists(custom_dir(built, "pimsy")));
  auto from_build = load(built, "pimsy");
  ASSERT_TRUE(from_build) << from_build.error();

  std::map<std::string, std::string> packed;
  for (std::string_view path : resources::list(library::kSampleCustomFolder)) {
    packed[std::string(path.substr(library::kSampleCustomFolder.size()))] = std::string(*resources::find(path));
  }
  auto files_of = [](const fs::path& folder) {
    auto files = tree(folder);
    std::erase_if(files, [](const auto& file) { return file.second == "/"; });
    return files;
  };
  EXPECT_EQ(files_of(custom_dir(built, "pimsy")), packed)
      << "run tools/sample-thumbnails after changing the sample pet or the archive's build";

  ASSERT_TRUE(library::store_example(ready));
  const auto placed = tree(ready);
  EXPECT_EQ(files_of(custom_dir(ready, "pimsy")), packed);
  auto from_ready = load(ready, "pimsy");
  ASSERT_TRUE(from_ready) << from_ready.error();
  EXPECT_EQ(*from_ready, *from_build);
  EXPECT_EQ(tree(ready), placed);
}

}  // namespace
}  // namespace quimbly::teaching::archive
