// The pet page's commands on the holding area, called as the page calls them: through the dispatcher of
// an App on the sim desktop, with the holding area in a real folder.
#include "file_transfer/lab_commands.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "core/app.h"
#include "file_transfer/scene_fixture.h"
#include "testing/page_call.h"

namespace quimbly::file_transfer::lab_commands {
namespace {

namespace fs = std::filesystem;

// A PNG's first 24 bytes (signature, then the header chunk's length, type, width and height), padded
// to `length` bytes.
std::vector<std::uint8_t> png(std::uint32_t width, std::uint32_t height, std::size_t length = 64) {
  std::vector<std::uint8_t> bytes{137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // PNG stores these numbers with the highest byte first: a width of 300 becomes 0, 0, 1, 44.
  for (std::uint32_t v : {width, height}) {
    for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  bytes.resize(std::max(length, std::size_t{24}), 0);
  // A length below 24 cuts into the header: 23 loses the last byte of the height, which makes the
  // shortest refused image below.
  bytes.resize(length);
  return bytes;
}

// Goes through the compact text, so a command's record can be compared with values the tests write
// or parse themselves.
json::Value parsed(const json::Record& record) { return json::Value::parse(json::compact(record)); }

// The commands are installed on the shell but the holding area is not yet given to the App. Tests
// of this class see that state; HeldFilesCommandsTest adds the holding area.
class LabCommandsTest : public testing_support::SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    commands::Table table;
    ASSERT_TRUE(add_rows(table, app, desktop.shell, desktop.session.pointer));
    commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));
  }
  // The dispatcher was made for `app`, a member of this class, which is destroyed before what the
  // base class holds. Clearing the handler first keeps the shell from calling into an App that is
  // gone.
  void TearDown() override { desktop.shell.set_command_handler({}); }

  Result<json::Record> call(std::string command, json::Value args = json::Value::object()) {
    return quimbly::testing::page_call(desktop.shell, "pet", std::move(command), std::move(args));
  }
  // The answer as a generic value (null for an error, which the test checks first).
  json::Value value(std::string command, json::Value args = json::Value::object()) {
    auto answer = call(command, std::move(args));
    // Null is also the proper answer of many commands, so this check is what tells such an answer
    // from an error.
    EXPECT_TRUE(answer) << command << ": " << answer.error();
    return answer ? parsed(*answer) : json::Value();
  }
  // A count of the layout events so far. Tests take it before and after a call to see whether the
  // call synced the window.
  std::size_t layouts() const { return emitted("lab-layout").size(); }
  // Reads the file itself, not the holding area's memory, so a change that was made but not
  // written is noticed.
  json::Value stored() const {
    return json::Value::parse(quimbly::testing::read_file(lab->dir() / "files.json"));
  }

  app::App app{desktop.services(), clock, 2};
};

class HeldFilesCommandsTest : public LabCommandsTest {
 protected:
  void SetUp() override {
    LabCommandsTest::SetUp();
    // This comes after the commands are installed, which works because a command looks the holding
    // area up when it is called, not when its row is added.
    ASSERT_TRUE(app.manage(lab));
  }
};

TEST_F(LabCommandsTest, BeforeTheHoldingAreaIsSetUpItsCommandsSaySoAndTheOthersWork) {
  for (const char* command : {"lab_load", "lab_save", "lab_geometry", "lab_regions", "lab_pet_shape", "lab_preview",
                              "lab_cursor_near", "lab_drag"}) {
    SCOPED_TRACE(command);
    // One object carries the arguments of all eight commands in valid form, so the refusal can
    // come from the absent holding area alone.
    auto answer = call(command, {{"view", json::Value::object()},
                                 {"regions", json::Value::array()},
                                 {"bounds", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}},
                                 {"bytes", png(8, 8)},
                                 {"near", true}});
    ASSERT_FALSE(answer);
    // `rfind` from position 0 matches at the start or not at all. The type's name that follows in
    // the message is left open, and the next check looks for the words after it.
    EXPECT_EQ(answer.error().rfind(fmt::format("invalid args `state` for command `{}`: state `", command), 0), 0u)
        << answer.error();
    EXPECT_NE(answer.error().find("is not managed"), std::string::npos) << answer.error();
  }
  // The image sent above was a valid one, so a file here would mean the command acted before it
  // found its state.
  EXPECT_FALSE(fs::exists(lab->dir() / kPreviewName));

  desktop.session.pointer.set_pointer({.x = 12.5, .y = -40});
  // None of these four reads the managed holding area. `lab_existing` drops "relative" for not
  // being absolute and keeps "/", which is there on the machine running the test.
  const struct {
    const char* command;
    json::Value args;
    json::Value answer;
  } working[] = {
      {"lab_discard_staged", {{"paths", {"/nowhere/a"}}}, nullptr},
      {"lab_expand", json::Value::object(), nullptr},
      {"lab_existing", {{"paths", {"relative", "/"}}}, {"/"}},
      {"lab_cursor", json::Value::object(), {12.5, -40.0}},
  };
  for (const auto& c : working) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(value(c.command, c.args), c.answer);
  }
}

TEST_F(HeldFilesCommandsTest, ArgumentsOfTheWrongShapeAreRefusedBeforeAnyEffect) {
  // `error` is looked for anywhere in the answer, so most cases give just the telling part. They
  // cover a missing key, an object without a field, a row of three numbers, a byte of 300 and text
  // where bytes belong.
  const struct {
    const char* command;
    json::Value args;
    std::string error;
  } cases[] = {
      {"lab_save", json::Value::object(), "invalid args `view` for command `lab_save`: command lab_save missing required key view"},
      {"lab_regions", {{"regions", {{{"x", 1}, {"y", 2}, {"width", 3}}}}}, "missing field `height`"},
      {"lab_regions", {{"regions", {{1, 2, 3}}}}, "expected a rectangle"},
      {"lab_regions", {{"regions", {{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}}}}, "expected a number"},
      {"lab_regions", {{"regions", json::Value::array()}, {"open", "yes"}}, "invalid args `open`"},
      {"lab_pet_shape", {{"regions", json::Value::array()}}, "missing required key bounds"},
      {"lab_pet_shape", {{"bounds", {0, 0, 1, 1}}, {"regions", {"a"}}}, "invalid args `regions`"},
      {"lab_preview", {{"bytes", {137, 80, 300}}}, "invalid args `bytes`"},
      {"lab_preview", {{"bytes", "iVBORw0KGgo="}}, "invalid args `bytes`"},
      {"lab_describe", {{"paths", "/"}}, "invalid args `paths`"},
      {"lab_existing", {{"paths", {1}}}, "invalid args `paths`"},
      {"lab_discard_staged", json::Value::object(), "missing required key paths"},
      {"lab_cursor_near", {{"near", 1}}, "invalid args `near`"},
  };
  const std::string before = quimbly::testing::read_file(lab->dir() / "files.json");
  for (const auto& c : cases) {
    // The parentheses matter: `" " + dump()` gives a std::string, which can then be added to the
    // command; from left to right it would add two character pointers, which does not compile.
    SCOPED_TRACE(c.command + (" " + c.args.dump()));
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find(c.error), std::string::npos) << answer.error();
  }
  EXPECT_EQ(quimbly::testing::read_file(lab->dir() / "files.json"), before);
  // These are the values the holding area starts with. The cases with a wrong `near` or `open`
  // must not have touched them.
  EXPECT_TRUE(lab->cursor_near.load());
  EXPECT_FALSE(lab->open.load());
  EXPECT_EQ(layouts(), 0u);
  EXPECT_FALSE(fs::exists(lab->dir() / kPreviewName));
}

TEST_F(HeldFilesCommandsTest, SavingKeepsThePagesDocumentAndHangsThePilesForItsItems) {
  const json::Value items = json::parse(R"([{"id":"a","kind":"file","paths":["/x/a.txt"],"name":"a.txt"},
                                            {"id":"b","kind":"file","paths":["/x/b.txt"],"name":"b.txt"}])")
                                .value();
  // The page sends a position for "gone", which is no item, and none for a and b, so the saved
  // positions show which side decides them.
  json::Value view{{"state", {{"items", items}, {"lastRemoved", json::Value::array()}}},
                   {"positions", {{"gone", {{"x", 1}, {"y", 2}}}}}};
  EXPECT_EQ(value("lab_save", {{"view", view}}), nullptr);

  const json::Value document = stored();
  EXPECT_EQ(document["state"]["items"], items);
  // The page sent no version; it is added on the way to the file.
  EXPECT_EQ(document["layoutVersion"], 4);
  // The piles follow the items, not what the page sent.
  ASSERT_TRUE(document["positions"].is_object());
  EXPECT_EQ(document["positions"].size(), 2u);
  EXPECT_TRUE(document["positions"].contains("a") && document["positions"].contains("b"));
  EXPECT_EQ(value("lab_load"), document);
  // The pet page hears where the new piles hang.
  ASSERT_GE(layouts(), 1u);
  EXPECT_EQ(parsed(emitted("lab-layout").back().payload)["positions"], document["positions"]);
}

TEST_F(HeldFilesCommandsTest, AFailedSaveAnswersWhyAndChangesNothing) {
  ASSERT_TRUE(lab->save(json::Value{{"state", {{"items", {{{"id", "kept"}, {"paths", {"/x/k"}}}}}}}}));
  const json::Value kept = lab->document();
  // Counted after the setup's own save, so that layouts sent for that one are not mistaken for a
  // sync by the refused saves.
  const std::size_t heard = layouts();

  auto not_object = call("lab_save", {{"view", {1, 2}}});
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "the holding area's document must be an object");

  // files.json cannot be replaced: a folder with something in it stands in its place.
  fs::remove(lab->dir() / "files.json");
  quimbly::testing::write_file(lab->dir() / "files.json" / "inside", "x");
  auto blocked = call("lab_save", {{"view", {{"state", {{"items", json::Value::array()}}}}}});
  ASSERT_FALSE(blocked);
  // The wording comes from the system, so the test asks just for some text.
  EXPECT_FALSE(blocked.error().empty());
  // The load answers from memory, which still has the earlier document: a save that could not be
  // written did not replace it.
  EXPECT_EQ(value("lab_load"), kept);
  EXPECT_EQ(layouts(), heard);
}

TEST_F(HeldFilesCommandsTest, TheUsersChangesAreMadeByTheProgramWhichSendsThePageEachNewDocument) {
  // Something the program held meanwhile (a phone's file) is kept through the page's changes.
  ASSERT_TRUE(lab->save(json::parse(R"({"state":{"items":[{"id":"phone","kind":"file","paths":["/r/p.png"],
                                        "phone":true,"addedAt":5}],"lastRemoved":[]}})")
                            .value()));
  // The time the new stack must carry as `addedAt`. It is later than the phone item's 5, which
  // keeps the phone's file first after the undo.
  clock.set(1'000);
  std::uint64_t revision = 0;
  // Each step's answer is what the page is sent: a newer revision and the document as files.json has it.
  auto step = [&](std::string command, json::Value args) {
    const json::Value answer = value(command, std::move(args));
    const json::Value sent = parsed(emitted("lab-document").back().payload);
    EXPECT_EQ(answer, sent);
    EXPECT_GT(answer["revision"].get<std::uint64_t>(), revision);
    revision = answer["revision"].get<std::uint64_t>();
    EXPECT_EQ(answer["document"], stored());
    return answer["document"]["state"];
  };
  auto ids = [](const json::Value& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"]);
    return out;
  };

  const std::size_t heard = layouts();
  json::Value state = step("lab_hold", {{"paths", {"/d/a.txt", "/d/b.txt"}}});
  ASSERT_EQ(state["items"].size(), 2u);
  const json::Value& stack = state["items"][1];
  EXPECT_EQ(stack["kind"], "stack");
  EXPECT_EQ(stack["paths"], json::parse(R"(["/d/a.txt","/d/b.txt"])").value());
  EXPECT_EQ(stack["addedAt"], 1'000);
  EXPECT_EQ(stack["locked"], false);
  // A copy, not a reference: `stack` points into `state`, which the next step overwrites, and the
  // id is still needed afterwards.
  const std::string id = stack["id"];
  // The window grows for the new pile, as after any save.
  EXPECT_GT(layouts(), heard);
  EXPECT_TRUE(stored()["positions"].contains(id));

  state = step("lab_lock", {{"id", "phone"}, {"locked", true}});
  EXPECT_EQ(state["items"][0]["locked"], true);
  // Both ids are asked for, but the phone's item was locked one step earlier, so the stack alone
  // moves to `lastRemoved`.
  state = step("lab_remove", {{"ids", {"phone", id}}});
  EXPECT_EQ(ids(state["items"]), std::vector<std::string>{"phone"});
  EXPECT_EQ(ids(state["lastRemoved"]), std::vector<std::string>{id});
  state = step("lab_undo", json::Value::object());
  EXPECT_EQ(ids(state["items"]), (std::vector<std::string>{"phone", id}));

  // A change that changes nothing writes nothing and sends nothing new; its answer is the document.
  const std::size_t sent = emitted("lab-document").size();
  // The undo before this one already brought the stack back, so there is nothing left to restore.
  const json::Value same = value("lab_undo");
  EXPECT_EQ(same["revision"], revision);
  EXPECT_EQ(emitted("lab-document").size(), sent);
  // Arguments of the wrong shape change nothing.
  EXPECT_FALSE(call("lab_hold", {{"paths", "/d/c.txt"}}));
  EXPECT_FALSE(call("lab_lock", {{"id", "phone"}}));
  EXPECT_EQ(value("lab_load")["state"], state);
}

TEST_F(HeldFilesCommandsTest, TheGeometryIsThatOfThePetWindowWhereItIs) {
  ASSERT_TRUE(desktop.shell.user_moves("pet", {400, 300}));
  const json::Value geometry = value("lab_geometry");
  // Nothing held and nothing open: the window is the pet cell, whose anchor is its corner.
  EXPECT_EQ(geometry["origin"], json::parse(R"({"x":0.0,"y":0.0})").value());
  // The work area as seen from the anchor at (400, 300): its left edge is 0 − 400 = −400 and its
  // top 30 − 300 = −270. The height is 800 − 30 = 770.
  EXPECT_EQ(geometry["work"], json::parse(R"({"height":770.0,"width":1280.0,"x":-400.0,"y":-270.0})").value());
  EXPECT_EQ(geometry["pet"]["width"], 160.0);
  EXPECT_EQ(geometry["positions"], json::Value::object());

  ASSERT_TRUE(desktop.shell.user_closes("pet"));
  // A closed window is not an error: the page gets null in place of a geometry.
  EXPECT_EQ(value("lab_geometry"), nullptr);
}

TEST_F(HeldFilesCommandsTest, ReportedRegionsAreStoredCellLocalOnlyWhenTheyMove) {
  // The origin is subtracted from each reported region: (110, 40) less (10, 20) gives the stored
  // (100, 20).
  const json::Value origin{{"x", 10}, {"y", 20}};
  // The offsets move the first region alone; the second stays the same throughout, so a sync is
  // due to the first one or to the origin.
  auto regions = [](double dx, double dy, double dw, double dh) {
    return json::Value{{{"x", 110 + dx}, {"y", 40 + dy}, {"width", 50 + dw}, {"height", 30 + dh}},
                       {{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}}};
  };
  const layout::Rect first{100, 20, 50, 30};
  // The steps build on each other, since each report is compared with what is stored. A shift of
  // 0.2 in all four numbers is taken as the same region and leaves the stored one as it was, while
  // 0.3 in x alone is a move. `open` follows every report, is false when absent, and causes no
  // sync by itself.
  const struct {
    const char* name;
    json::Value args;
    bool synced;
    std::optional<layout::Rect> stored_first;  // the first stored region afterwards
    bool open;
  } steps[] = {
      {"new", {{"regions", regions(0, 0, 0, 0)}, {"origin", origin}}, true, first, false},
      {"same again", {{"regions", regions(0, 0, 0, 0)}, {"origin", origin}}, false, first, false},
      {"same, now open", {{"regions", regions(0, 0, 0, 0)}, {"origin", origin}, {"open", true}}, false, first, true},
      {"all moved by 0.2", {{"regions", regions(0.2, 0.2, 0.2, 0.2)}, {"origin", origin}}, false, first, false},
      {"x moved by 0.3", {{"regions", regions(0.3, 0, 0, 0)}, {"origin", origin}}, true, layout::Rect{100.3, 20, 50, 30},
       false},
      {"a bad origin part is 0", {{"regions", regions(0.3, 0, 0, 0)}, {"origin", {{"x", 10}, {"y", "a"}}}}, true,
       layout::Rect{100.3, 40, 50, 30}, false},
      {"no origin", {{"regions", regions(0.3, 0, 0, 0)}, {"origin", nullptr}}, true, layout::Rect{110.3, 40, 50, 30},
       false},
      {"none", {{"regions", json::Value::array()}}, true, std::nullopt, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t before = layouts();
    EXPECT_EQ(value("lab_regions", step.args), nullptr);
    // `before` is taken for each step, so this counts the syncs of this one report, not of the
    // whole run.
    EXPECT_EQ(layouts() - before, step.synced ? 1u : 0u);
    EXPECT_EQ(lab->open.load(), step.open);
    const auto kept = lab->regions();
    EXPECT_EQ(lab->reported_regions(), kept);
    if (!step.stored_first) {
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(kept.size(), 2u);
    // Compared with a tolerance because 110.3 − 10 need not be exactly 100.3 in doubles.
    EXPECT_NEAR(kept[0].x, step.stored_first->x, 1e-9);
    EXPECT_NEAR(kept[0].y, step.stored_first->y, 1e-9);
    EXPECT_NEAR(kept[0].width, step.stored_first->width, 1e-9);
    EXPECT_NEAR(kept[0].height, step.stored_first->height, 1e-9);
  }
}

// A page may report any number JSON holds; what is far beyond a desktop is refused where it is read,
// before anything is stored, synced or turned into the window's size.
TEST_F(HeldFilesCommandsTest, RegionsAndOriginsBeyondAnyDesktopAreRefused) {
  const json::Value kept{{{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}}};
  // A normal report goes first, so that there are stored regions a refused report could wrongly
  // replace or clear.
  ASSERT_EQ(value("lab_regions", {{"regions", kept}}), nullptr);
  const auto regions_before = lab->regions();
  const auto size_before = pet().size;
  const std::size_t layouts_before = layouts();
  // Regions may come as rows of x, y, width, height or as objects, and both are checked. In the
  // first case −1.7e308 − 1.7e308 would overflow to minus infinity. The empty list with a huge
  // origin would clear the regions if it were taken, and the last case has a good region before
  // the bad one, which must not be stored either.
  const struct {
    const char* name;
    json::Value args;
  } refused[] = {
      {"the largest doubles, region and origin",
       {{"regions", {{-1.7e308, 0, 1.7e308, 10}}}, {"origin", {{"x", 1.7e308}}}}},
      {"a huge width", {{"regions", {{0, 0, 1.7e308, 10}}}}},
      {"a huge height in an object", {{"regions", {{{"x", 0}, {"y", 0}, {"width", 10}, {"height", 1e300}}}}}},
      {"a y just past the bound", {{"regions", {{0, 1'000'000.5, 10, 10}}}}},
      {"a huge origin alone", {{"regions", json::Value::array()}, {"origin", {{"x", 0}, {"y", -1e7}}}}},
      {"the second region", {{"regions", {{0, 0, 10, 10}, {0, 0, 10, -1e9}}}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto answer = call("lab_regions", c.args);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("coordinate out of range"), std::string::npos) << answer.error();
    EXPECT_EQ(lab->regions(), regions_before);
    EXPECT_EQ(lab->reported_regions(), regions_before);
    EXPECT_EQ(layouts(), layouts_before);
    EXPECT_EQ(pet().size, size_before);
  }

  // At the bound itself the report is taken, and the window stays within the desktop.
  ASSERT_EQ(value("lab_regions", {{"regions", {{-1'000'000, -1'000'000, 1'000'000, 1'000'000}}},
                                  {"origin", {{"x", 1'000'000}, {"y", -1'000'000}}}}),
            nullptr);
  EXPECT_EQ(layouts(), layouts_before + 1);
  ASSERT_EQ(lab->regions().size(), 1u);
  // The bound applies to the numbers as reported, not to the result: −1,000,000 − 1,000,000 =
  // −2,000,000 is stored as it is.
  EXPECT_EQ(lab->regions()[0].x, -2'000'000);
  // The stored region lies far outside the desktop, yet the window made for it is kept to the
  // desktop's 1280 × 800 and does not shrink to nothing.
  EXPECT_LE(pet().size.width, 1280u);
  EXPECT_LE(pet().size.height, 800u);
  EXPECT_GE(pet().size.width, 1u);
}

TEST_F(HeldFilesCommandsTest, ThePetsShapeIsKeptOnlyForValidBoundsAndSaved) {
  // Invalid bounds: nothing changes, files.json is not even written.
  fs::remove(lab->dir() / "files.json");
  const layout::Rect body = lab->pet_body();
  // Bounds are fractions of the pet's cell and must lie within 0 to 1 with some width: the first
  // has none, the second starts at −0.1, and the third ends at 0.5 + 0.6 = 1.1.
  for (json::Value bounds : {json::Value{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}},
                             json::Value{{"x", -0.1}, {"y", 0}, {"width", 0.5}, {"height", 1}},
                             json::Value{{"x", 0.5}, {"y", 0}, {"width", 0.6}, {"height", 1}}}) {
    SCOPED_TRACE(bounds.dump());
    // Bad values in the right form are passed over with a null answer, unlike arguments of the
    // wrong form, which are refused with an error.
    EXPECT_EQ(value("lab_pet_shape", {{"bounds", bounds}}), nullptr);
  }
  EXPECT_FALSE(fs::exists(lab->dir() / "files.json"));
  EXPECT_EQ(lab->pet_body(), body);
  EXPECT_EQ(layouts(), 0u);

  // 5000 valid rows after one that sticks out: the first 4096 valid ones are kept.
  json::Value regions = json::Value::array();
  regions.push_back({{"x", 0.5}, {"y", 0}, {"width", 0.6}, {"height", 0.1}});
  // Row i starts at i / 5000 and is 1 / 5000 high, so the rows fill the cell from top to bottom
  // and each can be told by its y.
  for (int i = 0; i < 5000; ++i) regions.push_back({{"x", 0.1}, {"y", i / 5000.0}, {"width", 0.5}, {"height", 0.0002}});
  EXPECT_EQ(value("lab_pet_shape", {{"bounds", {0.1, 0.2, 0.8, 0.8}}, {"regions", regions}}), nullptr);
  const layout::Rect wanted{0.1, 0.2, 0.8, 0.8};
  EXPECT_EQ(lab->pet_body(), wanted);
  const auto shape = lab->pet_shape();
  ASSERT_EQ(shape.size(), kMaxShapeRects);
  EXPECT_EQ(shape.front(), (layout::Rect{0.1, 0, 0.5, 0.0002}));
  // The row that sticks out did not use up a place: the 4096 kept are rows 0 to 4095, so the last
  // starts at 4095 / 5000 = 0.819.
  EXPECT_EQ(shape.back(), (layout::Rect{0.1, 4095 / 5000.0, 0.5, 0.0002}));
  EXPECT_EQ(stored()["petBody"], json::Value::parse(json::compact(layout::to_json(wanted))));
  EXPECT_EQ(layouts(), 1u);

  // A save that fails still leaves the new body in memory.
  fs::remove(lab->dir() / "files.json");
  quimbly::testing::write_file(lab->dir() / "files.json" / "inside", "x");
  // Unlike `lab_save`, this command answers null although the file could not be written.
  EXPECT_EQ(value("lab_pet_shape", {{"bounds", {0, 0, 1, 1}}}), nullptr);
  EXPECT_EQ(lab->pet_body(), layout::kWholeCell);
  // The call named no regions, so the 4096 rows from before are cleared along with the old body.
  EXPECT_TRUE(lab->pet_shape().empty());
}

TEST_F(HeldFilesCommandsTest, TheDragImageIsASmallPng) {
  std::vector<std::uint8_t> not_png = png(8, 8);
  // Changes the second byte of the signature, the P of PNG; the size fields stay valid, so the
  // signature is the one reason to refuse it.
  not_png[1] = 'Q';
  // The limits lie between neighbouring cases: 24 to 65,536 bytes and 1 to 64 on each side. A
  // wrong length or signature is "invalid"; a wrong width or height is "too large", even when it
  // is 0.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty: written
  } cases[] = {
      {"23 bytes", png(8, 8, 23), "invalid preview"},
      {"65,537 bytes", png(8, 8, 65'537), "invalid preview"},
      {"no signature", not_png, "invalid preview"},
      {"65 wide", png(65, 64), "preview too large"},
      {"65 high", png(64, 65), "preview too large"},
      {"0 wide", png(0, 10), "preview too large"},
      {"24 bytes, 1 × 1", png(1, 1, 24), ""},
      {"64 × 64 in 65,536 bytes", png(64, 64, 65'536), ""},
  };
  const fs::path target = lab->dir() / kPreviewName;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file, so one left by an earlier case cannot pass for this
    // one's. Removing a file that is not there is no error.
    fs::remove(target);
    auto answer = call("lab_preview", {{"bytes", c.bytes}});
    if (!c.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_FALSE(fs::exists(target));
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(parsed(*answer), target.string());
    const std::string written = quimbly::testing::read_file(target);
    // `char` may be signed, so the text is turned back into unsigned bytes before comparing;
    // otherwise 137 could read as −119.
    EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.end()), c.bytes);
  }
  // A folder that cannot be written into: the system's text.
  fs::remove(target);
  // The target is now itself a folder with something in it, which a file cannot replace.
  fs::create_directories(target / "taken");
  auto blocked = call("lab_preview", {{"bytes", png(4, 4)}});
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
}

TEST_F(HeldFilesCommandsTest, FilesAreDescribedWithLinksFollowed) {
  quimbly::testing::write_file(dir / "file.txt", "12345");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "file.txt", dir / "link");
  // The link is there but its target is not. As links are followed, it is described just like the
  // missing file.
  fs::create_symlink(dir / "missing", dir / "dangling");
  auto entry = [](const fs::path& path, bool exists, bool folder, json::Value size) {
    return json::Value{{"exists", exists}, {"isDirectory", folder}, {"path", path.string()}, {"size", size}};
  };
  const std::vector<fs::path> paths{dir / "file.txt", dir / "folder", dir / "link", dir / "dangling", dir / "missing"};
  json::Value asked = json::Value::array();
  for (const auto& p : paths) asked.push_back(p.string());
  // The entries come back in the order asked. A folder has no size, and the link shows its
  // target's 5 bytes.
  EXPECT_EQ(value("lab_describe", {{"paths", asked}}),
            json::Value({entry(paths[0], true, false, 5), entry(paths[1], true, true, nullptr),
                         entry(paths[2], true, false, 5), entry(paths[3], false, false, nullptr),
                         entry(paths[4], false, false, nullptr)}));

  // Relative paths are dropped even when they name something from the working folder.
  asked.push_back(".");
  asked.push_back("file.txt");
  EXPECT_EQ(value("lab_existing", {{"paths", asked}}),
            json::Value({paths[0].string(), paths[1].string(), paths[2].string()}));
}

TEST_F(HeldFilesCommandsTest, SmallerCommandsSetTheirFlagAndTellThePage) {
  // The flag starts as true, so setting it to false first makes both calls a visible change.
  EXPECT_EQ(value("lab_cursor_near", {{"near", false}}), nullptr);
  EXPECT_FALSE(lab->cursor_near.load());
  EXPECT_EQ(value("lab_cursor_near", {{"near", true}}), nullptr);
  EXPECT_TRUE(lab->cursor_near.load());

  EXPECT_EQ(value("lab_expand"), nullptr);
  auto expand = emitted("lab-expand");
  ASSERT_EQ(expand.size(), 1u);
  EXPECT_EQ(expand[0].target, "pet");
  EXPECT_EQ(parsed(expand[0].payload), true);

  // Discarding a staged copy removes its staging subfolder only.
  const fs::path held = lab->staged_dir() / "1-aa-0" / "held.txt";
  const fs::path other = lab->staged_dir() / "2-bb-0" / "other.txt";
  quimbly::testing::write_file(held, "h");
  quimbly::testing::write_file(other, "o");
  // The second path lies outside the staging folder; it is passed over and does not make the
  // command fail.
  EXPECT_EQ(value("lab_discard_staged", {{"paths", {held.string(), "/elsewhere/x"}}}), nullptr);
  EXPECT_FALSE(fs::exists(held.parent_path()));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace quimbly::file_transfer::lab_commands
