// The upgrade of a data directory in the older layout (written by tests/fixtures/make-older-layout):
// every record of the old files is found again in the new layout, the backup holds the old files, the
// old files stay as they were, and an upgrade killed at any of its points is done again cleanly by the
// next start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"
#include "companion/migrate/migrate.h"
#include "folder_tree.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

extern char** environ;

namespace quimbly {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::tree;

// Runs the fixture script into `data`.
void make_older_layout(const fs::path& data) {
  const std::string target = data.string();
  char* argv[] = {const_cast<char*>(QUIMBLY_MAKE_OLDER_LAYOUT), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, QUIMBLY_MAKE_OLDER_LAYOUT, nullptr, nullptr, argv, environ), 0);
  const int status = testing::wait_child(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "make-older-layout: status " << status;
}

// Every row of `table`, each as its columns' texts joined by "|" ("∅" for null), sorted.
std::vector<std::string> rows(const fs::path& database, const std::string& table, const std::string& columns = "*") {
  SQLite::Database db(database.string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, "SELECT " + columns + " FROM " + table);
  std::vector<std::string> found;
  while (query.executeStep()) {
    std::string row;
    for (int i = 0; i < query.getColumnCount(); ++i) {
      if (i > 0) row += "|";
      row += query.getColumn(i).isNull() ? "∅" : query.getColumn(i).getString();
    }
    found.push_back(row);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> tables(const fs::path& database) {
  return rows(database, "sqlite_master WHERE type='table' AND name NOT LIKE 'turn_search_%'", "name");
}

// The entries of an old notebook's book (0 user, 1 notes), read here by hand from the old format.
std::vector<std::string> old_entries(const std::string& text, int book) {
  const std::string opening = "关于你\n", notes = "\n── Quimbly的笔记 ──\n", separator = "\n§\n";
  const std::size_t at = text.find(notes);
  std::string part = book == 0 ? text.substr(opening.size(), at - opening.size()) : text.substr(at + notes.size());
  std::vector<std::string> entries;
  if (part.empty()) return entries;
  for (std::size_t next; (next = part.find(separator)) != std::string::npos; part.erase(0, next + separator.size())) {
    entries.push_back(part.substr(0, next));
  }
  entries.push_back(part);
  return entries;
}

std::size_t joined_length(const json::Value& entries) {
  std::size_t length = 0;
  for (const auto& entry : entries) length += utf8::count(entry.get<std::string>());
  return entries.empty() ? 0 : length + 3 * (entries.size() - 1);
}

// The finished upgrade of the fixture in `data` (whose old files were `old`), compared record by
// record with the old files.
void expect_upgraded(const fs::path& data, const std::map<std::string, std::string>& old) {
  const fs::path brain = data / "brain", shared = brain / "shared-v1";
  ASSERT_TRUE(fs::is_directory(shared));
  auto marker = json::parse(read_file(shared / "migration.json"));
  ASSERT_TRUE(marker) << marker.error();
  const fs::path backup = brain / (*marker)["backup"].get<std::string>();
  EXPECT_EQ((*marker)["version"], 1);
  EXPECT_EQ((*marker)["overflow"], 1);

  // The old files are as they were; the backup holds byte-equal copies of the plain files.
  for (const auto& [path, content] : old) {
    if (content == "/") {
      EXPECT_TRUE(fs::is_directory(brain / path)) << path;
      continue;
    }
    EXPECT_EQ(read_file(brain / path), content) << path;
    if (!path.ends_with(".sqlite3") && !path.ends_with(".lock")) {
      EXPECT_EQ(read_file(backup / path), content) << "backup of " << path;
    }
  }
  EXPECT_EQ(fs::exists(backup / "memory/moss/notebooks.lock"), false);

  // The outside tools, unchanged.
  EXPECT_EQ(read_file(shared / "external.json"), old.at("external.json"));

  // Settings: everything but the personality, keys sorted; the personality is every pet's persona.
  auto old_settings = json::parse(old.at("settings.json"));
  ASSERT_TRUE(old_settings);
  const std::string personality = (*old_settings)["personality"];
  old_settings->erase("personality");
  EXPECT_EQ(read_file(shared / "settings.json"), json::pretty(*old_settings));
  EXPECT_EQ(read_file(shared / "personas.json"),
            json::compact(json::Value{{"moss", personality}, {"pimsy", personality}, {"sprout", personality},
                                      {"tangerine", personality}}));

  // History and reminders: every table, every row, in the backup and in the new layout. The history
  // gains the time note of each turn, closes the open topic (a deleted one stays deleted) and drops the
  // stored memory texts.
  const fs::path old_history = brain / "history.sqlite3", new_history = shared / "history.sqlite3";
  for (const auto& table : tables(old_history)) {
    SCOPED_TRACE("history table " + table);
    EXPECT_EQ(rows(backup / "history.sqlite3", table), rows(old_history, table));
    if (table == "sessions") {
      EXPECT_EQ(rows(new_history, table, "id,pet,last_at,closed"),
                rows(old_history, table, "id,pet,last_at,CASE closed WHEN 0 THEN 1 ELSE closed END"));
    } else if (table == "turns") {
      EXPECT_EQ(rows(new_history, table, "id,session,question,answer,at,time_note"),
                rows(old_history, table, "id,session,question,answer,at,''"));
    } else if (table == "memory_context") {
      EXPECT_EQ(rows(new_history, table), std::vector<std::string>{});
    } else {
      EXPECT_EQ(rows(new_history, table), rows(old_history, table));
    }
  }
  EXPECT_EQ(rows(new_history, "sessions", "id,closed"), (std::vector<std::string>{"1|1", "2|2", "3|1"}));
  const fs::path old_reminders = brain / "reminders.sqlite3";
  ASSERT_EQ(tables(old_reminders).size(), 8u);
  for (const auto& table : tables(old_reminders)) {
    SCOPED_TRACE("reminders table " + table);
    EXPECT_EQ(rows(backup / "reminders.sqlite3", table), rows(old_reminders, table));
    EXPECT_EQ(rows(shared / "reminders.sqlite3", table), rows(old_reminders, table));
  }

  // The notebooks: every old entry is in the shared book or in the backup's overflow list, once.
  auto books = json::parse(read_file(shared / "memory/notebooks.json"));
  ASSERT_TRUE(books) << books.error();
  auto overflow = json::parse(read_file(backup / "overflow.json"));
  ASSERT_TRUE(overflow) << overflow.error();
  const char* names[2] = {"user", "notes"};
  const std::size_t limits[2] = {2000, 2200};
  for (int book = 0; book < 2; ++book) {
    SCOPED_TRACE(names[book]);
    const json::Value& kept = (*books)[names[book]];
    EXPECT_LE(joined_length(kept), limits[book]);
    std::multiset<std::string> found;
    for (const auto& entry : kept) found.insert(entry.get<std::string>());
    for (const auto& entry : *overflow) {
      if (entry["book"] == book) found.insert(entry["content"].get<std::string>());
    }
    std::set<std::string> expected;
    for (const auto& pet : {"moss", "pimsy", "tangerine"}) {
      for (const auto& entry : old_entries(old.at("memory/" + std::string(pet) + "/notebooks.txt"), book)) {
        expected.insert(entry);
      }
    }
    EXPECT_EQ(found, std::multiset<std::string>(expected.begin(), expected.end()));
  }
  // The fixture's own numbers: the longest user entry of the middle notebook did not fit, the shorter
  // one after it did; least recently changed notebook first, each in its own order.
  const std::string a990(990, 'A');
  EXPECT_EQ(*overflow, json::Value::array({{{"book", 0}, {"content", a990}, {"pet", "tangerine"}}}));
  std::string tea, cat;
  for (int i = 0; i < 300; ++i) tea += "茶", cat += "猫";
  EXPECT_EQ((*books)["user"], json::Value({"用户住在杭州", "生日是三月十二日", "喜欢绿茶", tea, std::string(700, 'B'), cat}));
  EXPECT_EQ((*books)["notes"], json::Value({"上次聊到了旅行计划", "", "记得提醒喝水"}));
  EXPECT_EQ((*books)["authored"], json::Value::array());
}

// The old files of the fixture, as the tests compare them.
std::map<std::string, std::string> old_files(const fs::path& brain) {
  auto files = tree(brain);
  EXPECT_EQ(files.size(), 12u);
  return files;
}

TEST(OlderLayout, UpgradesWithNothingLostAndASecondStartChangesNothing) {
  testing::TempDir data;
  make_older_layout(data.path());
  const auto old = old_files(data / "brain");

  auto shared = companion::migrate::shared(data / "brain");
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(*shared, data / "brain" / "shared-v1");
  expect_upgraded(data.path(), old);
  int backups = 0;
  for (const auto& entry : fs::directory_iterator(data / "brain")) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".")) << "staging folder left: " << name;
    if (name.starts_with("backup-v1-")) ++backups;
  }
  EXPECT_EQ(backups, 1);

  const auto before = tree(data.path());
  auto again = companion::migrate::shared(data / "brain");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(tree(data.path()), before);
}

struct Child {
  pid_t pid = -1;
  int input = -1;   // write end of its standard input, held open until it is killed
  int output = -1;  // read end of its standard output
};

Child start_upgrader(const fs::path& brain, const std::string& point) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string brain_text = brain.string();
  char* argv[] = {const_cast<char*>(QUIMBLY_MIGRATE_UPGRADER), const_cast<char*>(brain_text.c_str()),
                  const_cast<char*>(point.c_str()), nullptr};
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, QUIMBLY_MIGRATE_UPGRADER, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.input = in[1];
  child.output = out[0];
  return child;
}

// The child's first line, or "" when it ended or the bound passed first.
std::string first_line(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kWaitBound;
  std::string text;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return "";
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text.substr(0, text.find('\n'));
}

TEST(OlderLayout, AnUpgradeKilledAtAnyPointIsDoneAgainCleanlyByTheNextStart) {
  const std::vector<std::string> points = {"backup-copied",    "backup-done",    "history-closed",
                                           "overflow-written", "marker-written", "finished"};
  for (const auto& point : points) {
    SCOPED_TRACE(point);
    testing::TempDir data;
    make_older_layout(data.path());
    const fs::path brain = data / "brain";
    const auto old = old_files(brain);

    Child child = start_upgrader(brain, point);
    const std::string line = first_line(child.output);
    ::kill(child.pid, SIGKILL);
    const int status = testing::wait_child(child.pid);
    ::close(child.input);
    ::close(child.output);
    ASSERT_EQ(line, "at " + point);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(fs::exists(brain / "shared-v1"), point == "finished");

    auto shared = companion::migrate::shared(brain);
    ASSERT_TRUE(shared) << shared.error();
    expect_upgraded(data.path(), old);
    const auto before = tree(data.path());
    ASSERT_TRUE(companion::migrate::shared(brain));
    EXPECT_EQ(tree(data.path()), before);
  }
}

}  // namespace
}  // namespace quimbly
