/*
 * Picks at most one feature suggestion per answered chat turn and keeps what was suggested, used
 * and learned in one JSON record. Reads and updates of that record go through Tips::change, which
 * runs a lambda on it; the lambdas touch only the record and pass results out through captured
 * variables, so windows and chat are dealt with after it returns. after_turn joins the pieces: it
 * drains the noticed names, lets choose pick a tip inside the change, then hands that name to say.
 * The command rows at the end give the pages the same path to the record.
 */
#include "chat/tips.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

#include <re2/re2.h>

#include "base/digest.h"
#include "base/files.h"
#include "base/json_files.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "platform/window_labels.h"

namespace quimbly::tips {
namespace {

namespace fs = std::filesystem;

std::mutex noticed_mutex;
// Waits in memory until after_turn drains it, so names still here when the program ends are lost.
// Duplicates may pile up; they collapse when inserted into the set `used`.
std::vector<std::string> noticed_features;

// The size is spelled out and must match the list: a larger number would leave empty names at the
// end, which known_feature would then accept. Tips that are not features, such as "hello" and
// "double-click", do not belong here.
constexpr std::array<std::string_view, 17> kFeatures = {
    "snip",   "web",     "menu",     "todo",      "panel",         "focus",         "phone",
    "teach",  "memory",  "library",  "reminder",  "make-pet",      "clipboard",     "chat-shortcut",
    "file-transfer",     "copy-translate",        "menu-translate"};

// The phrases that make a tip fit the question, matched against the lower-cased question. RE2 runs in
// time linear in the question and without recursion, so a pasted page is as safe as a short question;
// its "." stops at line ends.
const re2::RE2& compiled(const char* pattern) {
  // Leaked on purpose: compiled once, used until the program ends, also by threads still running then.
  auto* regex = new re2::RE2(pattern);
  return *regex;
}

// The words match anywhere, also inside longer ones ("news" in "newspaper"). 今天 alone is not
// enough: one of the listed words must follow it on the same line.
const re2::RE2& web_tip() {
  // A function-local static is initialised on the first call, and C++ makes other threads wait
  // meanwhile, so the pattern is compiled once.
  static const re2::RE2& pattern = compiled(
      "天气|天氣|新闻|新聞|最新|今天.*(?:发生|發生|消息)|weather|news|latest|天気|ニュース|今日.*(?:ニュース|出来事)|"
      "날씨|뉴스|최신|오늘.*(?:소식|뉴스)");
  return pattern;
}

const re2::RE2& focus_tip() {
  static const re2::RE2& pattern = compiled(
      "专注|專注|学习|學習|复习|複習|写作业|寫作業|赶稿|趕稿|deadline|focus|study|集中|勉強|復習|課題|締切|締め切り|"
      "집중|공부|복습|과제|숙제|마감");
  return pattern;
}

// The Chinese, Japanese and Korean alternatives come in both orders, since either the phone or the
// file may be named first.
const re2::RE2& phone_tip() {
  static const re2::RE2& pattern = compiled(
      "(?:手机|手機).*(?:照片|图片|圖片|文件|檔案|传|傳)|(?:照片|图片|圖片|文件|檔案).*(?:手机|手機)|"
      "from (?:my )?phone|(?:スマホ|携帯|iphone|android).*(?:写真|画像|ファイル|送|転送)|"
      "(?:写真|画像|ファイル).*(?:スマホ|携帯)|(?:폰|휴대폰|핸드폰|스마트폰).*(?:사진|이미지|파일|전송|보내)|"
      "(?:사진|이미지|파일).*(?:폰|휴대폰|핸드폰|스마트폰)");
  return pattern;
}

bool mentions(std::string_view text, const re2::RE2& pattern) { return re2::RE2::PartialMatch(text, pattern); }

// ASCII lower-casing is all the patterns need: the other scripts they look for have no case.
std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // The bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Plain substring search, so a stem such as "translat" finds both "translate" and "translation".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [text](std::string_view word) { return text.find(word) != text.npos; });
}

// The days a record must have existed before the tip is offered.
std::int64_t threshold(std::string_view tip) {
  if (tip == "make-pet") return 5;
  if (tip == "teach" || tip == "phone" || tip == "menu") return 3;
  if (tip == "focus") return 2;
  return 0;
}

// Reports failure through `status`, so from_node can read three sets and check once. Success
// leaves `status` alone, so a later good key does not hide an earlier error; of several errors the
// last one stays.
std::set<std::string> read_set(const json::Fields& fields, std::string_view key, Status& status) {
  auto names = fields.get_or<std::vector<std::string>>(key, {});
  if (!names) {
    status = fail(names.error());
    return {};
  }
  return {names->begin(), names->end()};
}

json::Record array_of(const std::set<std::string>& names) {
  json::Record array = json::Record::array();
  for (const auto& name : names) array.push_back(name);
  return array;
}

// The days since 1970-01-01 of "%Y-%m-%d", if it reads as one.
std::optional<std::int64_t> day_number(std::string_view text) {
  // The fixed length keeps the reads at offsets 0, 5 and 8 inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  // Succeeds only when the whole slice is digits to its end: in "2024-1 -05" the month stops after
  // the 1 and is refused.
  auto number = [&text](std::size_t at, std::size_t length, auto& value) {
    auto [end, error] = std::from_chars(text.data() + at, text.data() + at + length, value);
    return error == std::errc{} && end == text.data() + at + length;
  };
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // Without this check, 30 February would be converted to a day in March.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date).time_since_epoch().count();
}

void send_changed(platform::PageChannel& pages, const Record& record) {
  (void)pages.emit_to(window_labels::kQuimbly, kChangedEvent, to_json(record));
}

// `used` for a page's report: the name must be one of the features the pages know.
Status report(Tips& tips, const clock::Clock& clock, platform::PageChannel& pages, std::string_view feature,
              bool learned) {
  // Checked before the record is touched, so an unknown name is neither stored nor announced.
  if (!known_feature(feature)) return fail(fmt::format("unknown feature {}", feature));
  auto record = tips.change(clock, [&](Record& r) { (learned ? r.learned : r.used).emplace(feature); });
  send_changed(pages, record);
  return ok();
}

}  // namespace

Result<Record> Record::from_node(const json::Node& node) {
  const auto fields = QUIMBLY_TRY(json::Fields::of(node, "struct Record"));
  // The fresh record's own values are the fallbacks for absent keys below, so the defaults are
  // stated only in the struct.
  Record record;
  Status status = ok();
  record.guide_shown = QUIMBLY_TRY(fields.get_or("guideShown", record.guide_shown));
  record.used = read_set(fields, "used", status);
  record.learned = read_set(fields, "learned", status);
  record.told = read_set(fields, "told", status);
  QUIMBLY_TRY(status);
  record.off = QUIMBLY_TRY(fields.get_or("off", record.off));
  record.last_day = QUIMBLY_TRY(fields.get_or("lastDay", record.last_day));
  record.first_day = QUIMBLY_TRY(fields.get_or("firstDay", record.first_day));
  record.pet_clicks = QUIMBLY_TRY(fields.get_or("petClicks", record.pet_clicks));
  record.files = QUIMBLY_TRY(fields.get_or("files", record.files));
  return record;
}

// A new field needs a line here and in from_node; missing in either, its value would not survive
// the next read and write.
json::Record to_json(const Record& record) {
  json::Record out = json::Record::object();
  out["guideShown"] = record.guide_shown;
  out["used"] = array_of(record.used);
  out["learned"] = array_of(record.learned);
  out["told"] = array_of(record.told);
  out["off"] = record.off;
  out["lastDay"] = record.last_day;
  out["firstDay"] = record.first_day;
  out["petClicks"] = record.pet_clicks;
  json::Record files = json::Record::array();
  for (std::uint64_t hash : record.files) files.push_back(hash);
  out["files"] = std::move(files);
  return out;
}

// The lock spans reading, applying and writing, so two threads cannot overwrite each other's
// changes. `apply` runs under it and must not call change on the same Tips, as std::mutex is not
// recursive.
Record Tips::change(const clock::Clock& clock, const std::function<void(Record&)>& apply) {
  std::lock_guard guard(lock_);
  const fs::path path = file();
  Record record;
  // Tells text that does not parse from a file that could not be read; only the former is moved
  // aside.
  bool damaged = false;
  // Read after every chat turn: an unchanged file is not read again.
  if (auto text = files::kept_reads().read(path, [&] { return files::read(path); })) {
    if (auto read = json::read_text<Record>(*text)) {
      record = std::move(*read);
    } else {
      damaged = true;
    }
  }
  // Copied before firstDay is filled in, so the very first call counts as a difference and is
  // written even when `apply` does nothing.
  const Record before = record;
  // After a damaged file this starts again from today, and with it the waiting days of threshold.
  if (record.first_day.empty()) record.first_day = today(clock);
  apply(record);
  if (record != before) {
    // The damaged file stays as it was, beside the fresh one, for whoever wants to look at it.
    std::error_code error;
    // If the move fails, the write below is skipped and the damaged text stays in place; the
    // caller still gets the changed record.
    if (damaged) fs::rename(path, dir_ / kDamagedFile, error);
    if (!error) (void)json_files::write_json(path, to_json(record));
  }
  return record;
}

std::string today(const clock::Clock& clock) { return clock::local_day(clock, clock.now_ms()); }

std::int64_t days_between(std::string_view from, std::string_view to) {
  auto first = day_number(from);
  auto last = day_number(to);
  // Both count from the same epoch, so month ends need no care: 28 February to 1 March is 1 day,
  // or 2 in a leap year.
  return first && last ? *last - *first : 0;
}

std::uint64_t file_hash(const attachments::AttachedFile& file) {
  std::string bytes = file.name;
  // Keeps name and text apart: without it, "ab" with "c" and "a" with "bc" would hash alike.
  bytes.push_back('\0');
  bytes += file.text;
  const std::string hex = digest::sha256_hex(bytes);
  std::uint64_t hash = 0;
  // Goes from the eighth byte down to the first, so the first ends up lowest: a digest starting 01
  // 02 03 04 05 06 07 08 gives 0x0807060504030201.
  for (int i = 7; i >= 0; --i) {
    unsigned byte = 0;
    std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, byte, 16);
    hash = (hash << 8) | byte;
  }
  return hash;
}

void noticed(std::string_view feature) {
  std::lock_guard guard(noticed_mutex);
  noticed_features.emplace_back(feature);
}

std::vector<std::string> take_noticed() {
  std::lock_guard guard(noticed_mutex);
  // Emptied under the same lock as it is read, so a name added meanwhile lands in this batch or
  // the next, never in both.
  return std::exchange(noticed_features, {});
}

void used(Tips& tips, const clock::Clock& clock, platform::PageChannel& pages, std::string_view feature) {
  send_changed(pages, tips.change(clock, [feature](Record& record) { record.used.emplace(feature); }));
}

// Remembers the files, gathers candidates in order of preference, then takes the first that
// passes. It runs inside Tips::change, which stores its edits to the record.
std::string choose(Record& record, const TurnSummary& turn, const Surroundings& around, bool busy,
                   std::string_view today) {
  bool repeated = false;
  for (std::uint64_t hash : turn.files) {
    // A hash is stored before the next is looked up, so the same file twice in one turn also
    // counts as repeated. A known hash keeps its old place in the list.
    if (std::ranges::find(record.files, hash) != record.files.end()) {
      repeated = true;
      continue;
    }
    // A full list loses its oldest entry first: with 50 remembered, the new hash becomes the
    // fiftieth again.
    if (record.files.size() >= kMaxFiles) record.files.erase(record.files.begin());
    record.files.push_back(hash);
  }

  const std::string question = lowered(turn.question);
  std::vector<std::string_view> candidates;
  if (turn.picture && around.vision) candidates.push_back("snip");
  if (repeated) candidates.push_back("library");
  if (!turn.files.empty()) candidates.push_back("file-transfer");
  if (around.translation && around.copy_twice && contains_any(question, {"翻译", "翻譯", "translat", "翻訳", "번역"})) {
    candidates.push_back("copy-translate");
  }
  if (mentions(question, phone_tip())) candidates.push_back("phone");
  if (mentions(question, focus_tip())) candidates.push_back("focus");
  if (!turn.search && mentions(question, web_tip())) candidates.push_back("web");
  if (around.chat_shortcut) candidates.push_back("chat-shortcut");
  // Fallbacks for any question. "focus" may now be listed twice, which changes nothing: it meets
  // the same tests both times.
  for (std::string_view always : {"panel", "focus", "teach", "make-pet", "menu"}) candidates.push_back(always);

  // Stands after the file loop, so attached files are remembered even when no tip is due.
  if (busy || record.off || record.last_day == today) return {};
  const std::int64_t age = days_between(record.first_day, today);
  // Example with a fresh record and only the fallbacks: at age 0 "panel" passes; at age 1 it is
  // already told and the others need at least 2 days, so nothing is chosen; at age 2 "focus"
  // follows.
  for (std::string_view tip : candidates) {
    const std::string name(tip);
    if (record.told.contains(name) || record.used.contains(name) || record.learned.contains(name)) continue;
    // A negative age, from a clock set back before firstDay, fails even a threshold of 0.
    if (age < threshold(tip)) continue;
    // Marked before the tip is shown, so one that then fails to appear is not offered again.
    record.told.insert(name);
    record.last_day = std::string(today);
    return name;
  }
  return {};
}

std::string after_turn(Tips& tips, const Stage& stage, const TurnSummary& turn, const Surroundings& around) {
  const std::vector<std::string> noticed_now = take_noticed();
  const bool busy = around.focusing || (stage.chat != nullptr && chat::answering(*stage.chat));
  std::string chosen;
  const Record record = tips.change(*stage.clock, [&](Record& r) {
    chosen = choose(r, turn, around, busy, today(*stage.clock));
    // Added after the choice, so a feature noticed just now may still be suggested this once;
    // later turns skip it.
    r.used.insert(noticed_now.begin(), noticed_now.end());
  });
  if (!chosen.empty()) say(stage, chosen);
  send_changed(*stage.desk.pages, record);
  return chosen;
}

void say(const Stage& stage, std::string_view tip) {
  platform::Windows& windows = *stage.desk.windows;
  if (windows.has_window(window_labels::kBubble)) {
    auto visible = windows.is_visible(window_labels::kBubble);
    // A failed visibility query counts as not visible and falls through to the chat's bubble.
    if (visible && *visible) {
      (void)stage.desk.pages->emit_to(window_labels::kBubble, kBubbleTipEvent, json::Record(std::string(tip)));
      return;
    }
  }
  if (stage.chat == nullptr) return;
  json::Value payload = chat::payload(*stage.clock, "tip");
  payload["tip"] = std::string(tip);
  (void)chat::show(stage.desk, *stage.chat, payload, false);
}

void first_launch(Tips& tips, const Stage& stage, bool companion_enabled) {
  bool shown_before = true;
  // Reads the old flag and sets it in one change, so no other change can come between.
  tips.change(*stage.clock, [&shown_before](Record& record) {
    shown_before = record.guide_shown;
    record.guide_shown = true;
  });
  // Tested after the flag is stored: a first start with the companion enabled uses up the hello
  // too.
  if (companion_enabled || shown_before) return;
  (void)stage.desk.pages->emit_to(window_labels::kPet, kPlayActionEvent, json::Record("waving"));
  say(stage, "hello");
}

bool known_feature(std::string_view feature) { return std::ranges::find(kFeatures, feature) != kFeatures.end(); }

// The first row the table refuses ends the call. After each handler come the sources of its
// arguments, in the order of its parameters; the two must change together.
Status add_rows(commands::Table& table) {
  using commands::Mode;
  using platform::PageChannel;
  // The empty lambda makes this a plain read, except that a missing firstDay is still filled in
  // and stored.
  QUIMBLY_TRY(table.add(commands::row(
      "tips_state", Mode::sync,
      [](Tips& tips, const clock::Clock& clock) -> Result<Record> { return tips.change(clock, [](Record&) {}); },
      commands::state<Tips>, commands::clock)));
  QUIMBLY_TRY(table.add(commands::row(
      "tips_used", Mode::sync,
      [](Tips& tips, const clock::Clock& clock, PageChannel& pages, const std::string& feature) {
        return report(tips, clock, pages, feature, false);
      },
      commands::state<Tips>, commands::clock, commands::pages, commands::key<std::string>("feature"))));
  QUIMBLY_TRY(table.add(commands::row(
      "tips_learned", Mode::sync,
      [](Tips& tips, const clock::Clock& clock, PageChannel& pages, const std::string& feature) {
        return report(tips, clock, pages, feature, true);
      },
      commands::state<Tips>, commands::clock, commands::pages, commands::key<std::string>("feature"))));
  QUIMBLY_TRY(table.add(commands::row(
      "tips_off", Mode::sync,
      [](Tips& tips, const clock::Clock& clock, PageChannel& pages, bool off) -> Status {
        send_changed(pages, tips.change(clock, [off](Record& record) { record.off = off; }));
        return ok();
      },
      commands::state<Tips>, commands::clock, commands::pages, commands::key<bool>("off"))));
  QUIMBLY_TRY(table.add(commands::row(
      "tips_guide_shown", Mode::sync,
      [](Tips& tips, const clock::Clock& clock) -> Status {
        tips.change(clock, [](Record& record) { record.guide_shown = true; });
        return ok();
      },
      commands::state<Tips>, commands::clock)));
  return table.add(commands::row(
      "tips_pet_click", Mode::sync,
      [](Tips& tips, platform::Windows& windows, platform::Displays& displays, PageChannel& pages, chat::Chat* chat,
         const clock::Clock& clock) -> Status {
        bool hint = false;
        tips.change(clock, [&hint](Record& record) {
          // Stops at the maximum, since wrapping to 0 would bring the count below 3 again.
          if (record.pet_clicks < std::numeric_limits<std::uint32_t>::max()) ++record.pet_clicks;
          // insert reports true only for a new name: clicks 1 and 2 do nothing, click 3 gives the
          // hint, click 4 finds it told. Using >= rather than == lets the hint come later if tips
          // were off at the third click. lastDay is left alone, so an after-turn tip may still
          // follow that day.
          if (record.pet_clicks >= 3 && !record.off) hint = record.told.insert("double-click").second;
        });
        if (hint) say({{windows, displays, pages}, chat, &clock}, "double-click");
        return ok();
      },
      commands::state<Tips>, commands::windows, commands::displays, commands::pages, commands::state_if<chat::Chat>,
      commands::clock));
}

}  // namespace quimbly::tips
