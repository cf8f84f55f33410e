// The document library's commands through the command table, with the companion open: which windows
// may import and remove, the Base64 length and strictness checks in their order, the report of the
// library's use, a replacement sent with the page's keys, the list from any window and a file read for
// the main and chat windows only.
#include "documents/commands/commands.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/json.h"
#include "core/commands.h"
#include "documents/store.h"
#include "host/host.h"
#include "locale/locale.h"
#include "testing/companion.h"
#include "testing/page_call.h"
#include "testing/temp_dir.h"

namespace quimbly::documents::commands {
namespace {

// Opens the companion with one pet and serves the table under test. The four windows exist because
// the commands decide by the calling window's label, so a permission check here just changes the
// label passed to call_from.
class DocumentCommands : public testing::CommandsFixture {
 protected:
  void SetUp() override {
    CommandsFixture::SetUp();
    write_pet("mochi", "Mochi", "");
    quimbly::commands::Table table;
    ASSERT_TRUE(add_rows(table, {.library_used = [this] { ++uses; }}));
    serve(std::move(table), "mochi");
    ASSERT_TRUE(companion);
    for (const char* label : {"quimbly", "chat", "pet", "bubble"}) {
      ASSERT_TRUE(desktop.shell.create_window({.label = label, .url = "page.html", .size = {400, 300}}));
    }
  }
  Result<json::Record> call_from(std::string label, std::string command, json::Value args) {
    return testing::page_call(desktop.shell, std::move(label), std::move(command), std::move(args));
  }
  // Everything but the data stays the same, so a refusal in the import test comes from the window
  // or the data.
  static json::Value import_args(std::string data) {
    return {{"name", "a.txt"}, {"note", ""}, {"data", std::move(data)}, {"text", "hello"}};
  }
  // Atomic, so the count holds even if the callback runs on another thread than the test's.
  std::atomic<int> uses = 0;
};

TEST_F(DocumentCommands, TheImportChecksItsCallerAndItsDataInOrder) {
  struct Case {
    std::string label;
    std::string window;
    std::string data;
    std::string error;  // locale key; empty for a success
    bool reported;      // whether the library's use was reported
  };
  // The rows pin the order: window, length, report, strict decoding. The bubble's data is also too
  // long, yet it gets the window's error. Data over the limit is refused before the report,
  // malformed Base64 after it. "YWJjZA" has 6 characters where padded Base64 needs a multiple of
  // four. In "YWJjZB==" the two characters before the padding carry 12 bits for one 8-bit byte;
  // the four left over must be zero, but B has the value 1.
  const Case cases[] = {
      {"the main window", "quimbly", digest::base64_encode("abc"), "", true},
      {"the chat window", "chat", digest::base64_encode("abcd"), "", true},
      {"the pet window", "pet", digest::base64_encode("abc"), "host.docWhere", false},
      {"the speech bubble, with data too long", "bubble", std::string(kMaxDataCharacters + 1, 'A'), "host.docWhere", false},
      {"one character too long", "quimbly", std::string(kMaxDataCharacters + 1, 'A'), "library.tooBig", false},
      {"padding left out", "quimbly", "YWJjZA", "host.fileBad", true},
      {"stray bits", "quimbly", "YWJjZB==", "host.fileBad", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The counter runs on across the rows, so the difference is checked. The report must be made
    // by the time the answer arrives.
    const int before = uses;
    auto answer = call_from(c.window, "import_document", import_args(c.data));
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(json::Value(*answer).is_number_integer());
    } else {
      EXPECT_EQ(answer, fail(locale::t(c.error)));
    }
    EXPECT_EQ(uses - before, c.reported ? 1 : 0);
  }
}

TEST_F(DocumentCommands, ReplacementRemovalAndNoteGoThroughThePagesKeys) {
  auto first = call_from("quimbly", "import_document",
                         {{"name", "cv.md"}, {"note", "jobs"}, {"data", digest::base64_encode("v1")}, {"text", "one"}});
  ASSERT_TRUE(first) << first.error();
  const std::int64_t id = json::Value(*first).get<std::int64_t>();
  // Replacing keeps the id, so a page can go on using the one it holds, and the chat window may
  // replace what the main window imported.
  auto replaced = call_from("chat", "import_document",
                            {{"name", "cv.md"}, {"note", ""}, {"data", digest::base64_encode("v2")}, {"text", "two"}, {"replaceId", id}});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(json::Value(*replaced).get<std::int64_t>(), id);

  EXPECT_TRUE(call_from("pet", "document_note", {{"id", id}, {"note", "for interviews"}}));
  // The refused removal must leave the document in place: the next one, from the chat window,
  // still succeeds, and the third finds nothing.
  EXPECT_EQ(call_from("bubble", "remove_document", {{"id", id}}), fail(locale::t("host.docWhere")));
  EXPECT_TRUE(call_from("chat", "remove_document", {{"id", id}}));
  EXPECT_EQ(call_from("quimbly", "remove_document", {{"id", id}}), fail(locale::t("host.docMissing")));
  // The stored file is named after the SHA-256 of its contents plus the extension. "v2" is looked
  // up because the replacement made it the current contents before the removal.
  EXPECT_FALSE(std::filesystem::exists(companion->host()->library_dir() / "objects" /
                                       (digest::sha256_hex("v2") + ".md")));
}

TEST_F(DocumentCommands, AnyWindowListsTheDocumentsOnlyTheMainAndChatWindowsReadAFile) {
  auto first = call_from("quimbly", "import_document",
                         {{"name", "a.txt"}, {"note", "for work"}, {"data", digest::base64_encode("a")}, {"text", "one"}});
  ASSERT_TRUE(first) << first.error();
  auto second = call_from("chat", "import_document",
                          {{"name", "b.md"}, {"note", ""}, {"data", digest::base64_encode("b")}, {"text", "two"}});
  ASSERT_TRUE(second) << second.error();
  // The newest import comes first, so b.md stands before a.txt.
  const json::Record listed = json::Record::array(
      {{{"id", *second}, {"name", "b.md"}, {"note", ""}, {"sections", 1}},
       {{"id", *first}, {"name", "a.txt"}, {"note", "for work"}, {"sections", 1}}});
  EXPECT_EQ(call_from("pet", "list_documents", json::Value::object()), listed);

  testing::TempDir files;
  testing::write_file(files / "cv.docx", "PK");
  // A folder may carry a document's extension, so the name alone must not be enough for reading.
  // The two bytes in cv.docx are served as they are, which shows that the contents aren't checked.
  std::filesystem::create_directories(files / "notes.txt");
  struct Case {
    std::string label;
    std::string window;
    std::string file;
    Result<json::Record> answer;
  };
  const Case cases[] = {
      {"the main window", "quimbly", "cv.docx", json::Record(digest::base64_encode("PK"))},
      {"the chat window", "chat", "cv.docx", json::Record(digest::base64_encode("PK"))},
      {"the pet window", "pet", "cv.docx", fail(locale::t("host.docWhere"))},
      {"the speech bubble", "bubble", "cv.docx", fail(locale::t("host.docWhere"))},
      {"a folder named like a document", "quimbly", "notes.txt", fail(locale::t("host.docTypes"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(call_from(c.window, "library_source", {{"path", (files / c.file).string()}}), c.answer);
  }
}

}  // namespace
}  // namespace quimbly::documents::commands
