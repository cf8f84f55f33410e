/*
 * Takes one question from a page to its stored answer. send_chat checks the request, gathers files
 * and picture, marks the turn as running and calls run, which leases the host API, writes the
 * question to the history, calls the brain and stores the outcome. The question is committed
 * before the brain is called, so a failed call still leaves a stored turn. Chat collects what is
 * streamed during the call, and run falls back on that when the brain's result lacks it. The
 * ending motion and the chat event go out only after the running turn is released.
 */
#include "chat/turn/turn.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "attachments/attachments.h"
#include "base/sqlite.h"
#include "base/utf8.h"
#include "brain/methods.h"
#include "chat/tips.h"
#include "chat/turn/context.h"
#include "chat/turn/review.h"
#include "chat/turn/side_commands.h"
#include "chat_window/attached_picture.h"
#include "core/state.h"
#include "history/turn_records.h"
#include "host/host.h"
#include "locale/locale.h"
#include "pet/pet_action.h"
#include "platform/window_labels.h"

namespace quimbly::chat::turn {
namespace {


// The question as stored: marker, file label, then the text as typed.
std::string stored_question(bool from_snip, bool picture, const std::vector<attachments::AttachedFile>& files,
                            std::string_view text) {
  std::string question;
  // A snip card can bring a picture as well; the snip marker wins, so at most one marker is
  // stored.
  if (from_snip) {
    question = kSnipMarker;
  } else if (picture) {
    question = kPictureMarker;
  }
  if (!files.empty()) {
    std::string names;
    for (const attachments::AttachedFile& file : files) {
      if (!names.empty()) names += kFileSeparator;
      names += file.name;
    }
    // fmt::runtime skips the compile-time check of the format, so a kFileLabel that fmt cannot
    // parse would throw here, and only for questions with files.
    question += fmt::format(fmt::runtime(kFileLabel), names);
  }
  question += text;
  return question;
}

// The stored question with the pet's questions and the user's answers of `answers` added; the question
// itself when none of them is a pair of texts.
std::string with_answers(std::string question, const std::string& pet_name, const json::Value& answers) {
  for (const json::Value& pair : answers) {
    if (!pair.is_object()) continue;
    auto asked = pair.find("question");
    auto answer = pair.find("answer");
    // The end checks come first because the later tests dereference the iterators. A pair missing
    // either text is skipped whole, so a question never appears without its answer.
    if (asked == pair.end() || answer == pair.end() || !asked->is_string() || !answer->is_string()) continue;
    question += "\n" + locale::tf("host.petAsked", {{"name", pet_name}, {"text", asked->get<std::string>()}});
    question += "\n" + locale::tf("host.myAnswer", {{"text", answer->get<std::string>()}});
  }
  return question;
}

// Steps the brain left running when the call ended did not finish.
void mark_interrupted(json::Value& steps) {
  // Null steps, which run sets when no active turn is left, end here untouched.
  if (!steps.is_array()) return;
  for (json::Value& step : steps) {
    // A step that is no object gets end() too, so the one test below skips it together with
    // objects that have no status.
    auto status = step.is_object() ? step.find("status") : step.end();
    if (status == step.end() || *status != "running") continue;
    step["status"] = "failed";
    step["reason"] = locale::t("host.interrupted");
  }
}

// Only a snip question chooses its topic: without a topic id it opens a fresh one, with an id it
// goes to that topic, which may no longer exist. Other questions leave the choice to the history.
history::TopicChoice topic_choice(const Turn& turn) {
  if (!turn.from_snip) return history::TopicChoice::automatic();
  if (!turn.snip_topic) return history::TopicChoice::fresh();
  return history::TopicChoice::given(*turn.snip_topic);
}

}  // namespace

Result<json::Value> run(const RunContext& context, brain::Client client, const Turn& turn) {
  const CompanionHandles& companion = context.companion;
  const std::shared_ptr<host::Host>& host = companion.brain.host();
  const std::filesystem::path& dir = companion.folder.dir();
  // Held in a local until run returns, so it spans the whole brain call. It is taken before
  // anything is written: a refusal leaves the history untouched.
  const host::Lease lease = QUIMBLY_TRY(host::Host::lease(host, turn.token, turn.pet.id));
  const std::int64_t now_ms = now(context.clock);
  const chat_images::Picture* picture = turn.picture ? &*turn.picture : nullptr;
  const history::TopicChoice choice = topic_choice(turn);
  const companion::Settings settings = companion.settings.settings();
  const Sources reads{dir, context.data_dir, host->library_dir(), host->external(), context.features};
  // The memory text the topic works with is kept in the commit that writes the question. A persona or
  // notebooks that cannot be read still leave the question stored, its turn without an answer.
  const Result<std::string> memory = memory_now(reads, settings, turn);
  auto begun = history::begin_topic_turn(dir, context.clock, turn.pet.id, turn.question, now_ms, choice, picture,
                                         memory ? std::optional<std::string_view>(*memory) : std::nullopt);
  if (!begun) {
    // No rows means a vanished topic only when the turn named one; under the other choices the
    // same error is reported as a failed write.
    const bool gone = choice.kind == history::TopicChoice::Kind::given && begun.error() == sqlite::kNoRows;
    return fail(gone ? locale::t("host.topicGone") : locale::t("host.historyWrite"));
  }
  const std::int64_t turn_id = begun->id;
  // The id exists only once the question is stored, and the token must be bound to it before the
  // brain starts working under that token.
  QUIMBLY_TRY(host->bind_turn(turn.token, turn_id));
  if (!turn.files.empty() && !history::save_files(dir, turn_id, turn.files)) {
    return fail(locale::t("host.historyWrite"));
  }
  // Reported only now, so that the question and its files are already stored when the turn ends
  // for this reason.
  if (!memory) return fail(memory.error());
  // The qualifier is needed: the parameter `context` hides the function of that name, while a name
  // before `::` is looked up without regard to the variable `turn`.
  auto [params, topic_id] = QUIMBLY_TRY(turn::context(reads, settings, *begun, turn));

  Result<json::Value> called = client.call(brain::methods::kChat, std::move(params));
  // Whatever else the brain answered, the turn's result is an object the core can add its keys to.
  if (called && !called->is_object()) called = json::Value::object();
  ActiveTurn streamed;
  // Read after the call has ended, so it holds everything streamed by then, also when the call
  // failed or was stopped.
  if (auto active = context.chat.active()) {
    streamed = std::move(*active);
  } else {
    streamed.steps = nullptr;
  }
  mark_interrupted(streamed.steps);

  // The streamed text is the default answer: if the call fails after "Hel" has arrived, "Hel" is
  // stored. A successful result replaces it only when its "text" is a string.
  std::string answer = std::move(streamed.text);
  std::optional<json::Value> sources;
  json::Value steps = std::move(streamed.steps);
  std::optional<std::string> question;
  if (called) {
    const json::Value& result = *called;
    if (auto text = result.find("text"); text != result.end() && text->is_string()) answer = text->get<std::string>();
    if (auto found = result.find("sources"); found != result.end()) sources = *found;
    // Steps from the result replace the streamed ones as they are; mark_interrupted has only gone
    // over the streamed ones.
    if (auto found = result.find("steps"); found != result.end()) steps = *found;
    if (auto answers = result.find("answers"); answers != result.end() && answers->is_array()) {
      std::string rewritten = with_answers(turn.question, turn.pet.name, *answers);
      // Left unset when no answer pair was usable, which also rules out the second attempt at
      // storing below.
      if (rewritten != turn.question) question = std::move(rewritten);
    }
  }
  // The answer is stored with the rewritten question or, when that cannot be, on its own: the user's
  // answers to the pet are lost then, never the brain's answer.
  Status stored = history::finish_turn(dir, turn_id, question, answer, sources, steps);
  std::optional<std::string> failure;
  // Even when this second attempt succeeds, `failure` is set: the turn reports the lost choices as
  // an error although its answer is stored, and a review may still be scheduled.
  if (!stored && question) {
    stored = history::finish_with_tools(dir, turn_id, answer, sources, steps);
    failure = stored ? locale::t("host.choiceSave") : locale::t("host.answerSave");
  } else if (!stored) {
    failure = locale::t("host.answerSave");
  }
  // The answer counts towards the next review as soon as it is stored.
  if (called && stored && settings.memory) {
    schedule_review(companion, client, turn.pet.id, turn_id, context.clock, context.threads);
  }
  // A storing failure takes precedence over the brain's own error when both happened.
  if (failure) return fail(std::move(*failure));
  if (!called) return called;
  json::Value result = std::move(*called);
  // Set last, so these ids replace any keys of the same names in the brain's result.
  result["turnId"] = turn_id;
  result["topicId"] = topic_id;
  return result;
}

namespace {

// The arguments of "send_chat" as the page sent them.
struct Question {
  std::string token;
  std::string text;
  std::int64_t at = 0;
  std::optional<std::string> image;
  std::optional<std::vector<attachments::AttachedFile>> files;
  std::optional<bool> force_search;
  // When set, `image` and `files` are ignored, since the snip card supplies both.
  std::optional<std::uint64_t> screenshot;
  // Has an effect only together with `screenshot`.
  std::optional<std::int64_t> screenshot_topic;
};

struct Attached {
  std::vector<attachments::AttachedFile> files;
  std::optional<chat_images::Picture> picture;
};

// Moves the files out of `asked`, so they must be read from the result afterwards. An error from
// the snip card or the picture refuses the question before a turn is begun.
Result<Attached> attached(const Features& features, Question& asked) {
  if (asked.screenshot) {
    SnipInput input = QUIMBLY_TRY(features.snip_input(*asked.screenshot));
    return Attached{std::move(input.files), std::move(input.picture)};
  }
  Attached given{asked.files ? std::move(*asked.files) : std::vector<attachments::AttachedFile>{}, std::nullopt};
  if (asked.image) given.picture = QUIMBLY_TRY(chat_window::attached_picture(*asked.image));
  return given;
}

// A shortcut made only of blanks counts as none.
tips::Surroundings surroundings(const companion::Settings& settings, const Features& features) {
  return {.vision = settings.vision,
          .translation = settings.translation,
          .copy_twice = settings.copy_twice,
          .chat_shortcut = !utf8::trim(settings.chat_shortcut).empty(),
          .focusing = features.focusing()};
}

// The ending motion of a turn whose outcome is `outcome`, for the pet `pet_id` the turn began with.
json::Value ending_motion(const State& state, const std::filesystem::path& data_dir, const clock::Clock& clock,
                          const std::string& pet_id, const Result<json::Value>& outcome) {
  // A turn the user stopped ends as calmly as an answered one: "stopped" gives "idle", while
  // "timeout" gives "error".
  json::Value motion{{"kind", outcome || outcome.error() == "stopped" ? "idle" : "error"}};
  if (!outcome) return motion;
  auto chosen = outcome->find("petAction");
  if (chosen == outcome->end()) return motion;
  auto still = pet(state);
  // The active pet may have changed during the call; the action chosen for the former pet is then
  // dropped and only the plain motion is sent.
  if (!still || still->id != pet_id) return motion;
  if (auto played = pet_action::after_answer(data_dir, pet_id, *chosen, now(clock))) {
    const json::Value fields = pet_action::to_json(*played);
    motion["action"] = fields.value("action", json::Value(nullptr));
    motion["sleep"] = fields.value("sleep", json::Value(nullptr));
  }
  return motion;
}

// `root` is the program's root state (none: the turn is refused as the registry refuses a missing state).
Result<json::Value> send_chat(platform::WindowsDisplaysAndPages desk, clock::Clock& clock, State* root, Chat& chat,
                              tips::Tips* tips, const Features& features, app::Threads& threads,
                              const std::optional<CompanionHandles>& companion, Question asked) {
  // Trimmed for this check only: "  " is refused, while " hi " is stored with its blanks.
  if (utf8::trim(asked.text).empty()) return fail(locale::t("host.enterMessage"));
  Attached given = QUIMBLY_TRY(attached(features, asked));
  const bool from_snip = asked.screenshot.has_value();
  // Built before the files are moved into the turn, because the label needs their names.
  const std::string question = stored_question(from_snip, given.picture.has_value(), given.files, asked.text);
  if (!companion) return fail("disabled");
  brain::Client client = QUIMBLY_TRY(companion->brain.client());
  if (root == nullptr) return fail("state `State` is not managed");
  State* const state = root;
  const ActivePet active_pet = QUIMBLY_TRY(pet(*state));
  platform::PageChannel& pages = *desk.pages;

  // Stands until run returns or the catch below sets it again.
  Result<json::Value> outcome = fail("crash");
  // A snip card's picture is not counted as an attached one. `files` and `search` are filled in
  // later.
  tips::TurnSummary summary{.question = asked.text,
                            .picture = given.picture.has_value() && !from_snip,
                            .files = {},
                            .search = false};
  {
    // The enclosing block ends this before the motion and event below, so a page reacting to them
    // does not find the turn still running. If it cannot begin, nothing has been emitted and no
    // ending motion is owed.
    RunningTurn running = QUIMBLY_TRY(RunningTurn::begin(chat, asked.token));
    (void)pages.emit_to(window_labels::kPet, kMotionEvent, json::Value{{"at", asked.at}, {"kind", "thinking"}});
    // Hashed here because the files are moved away when the turn is built.
    for (const attachments::AttachedFile& file : given.files) summary.files.push_back(tips::file_hash(file));
    // A turn that throws still ends as every turn ends: cleared, with its ending motion and event.
    try {
      Turn turn{.snip_topic = from_snip ? asked.screenshot_topic : std::nullopt,
                .token = asked.token,
                .pet = active_pet,
                .question = question,
                .text = asked.text,
                .files = attachments::bounded(std::move(given.files)),
                .picture = std::move(given.picture),
                .image_part = std::nullopt,
                .force_search = asked.force_search.value_or(false),
                .from_snip = from_snip};
      // Taken from the turn's own picture, as the one in `given` has been moved from.
      if (turn.picture) turn.image_part = turn.picture->part();
      outcome = run({*companion, chat, features, threads, clock, state->data_dir()}, std::move(client), turn);
    } catch (...) {
      outcome = fail("crash");
    }
  }
  // Reached for failed turns as well, so the "thinking" motion is always followed by an ending
  // one.
  const json::Value motion = ending_motion(*state, state->data_dir(), clock, active_pet.id, outcome);
  (void)pages.emit_to(window_labels::kPet, kMotionEvent, motion);
  (void)pages.emit_all(kChatUpdatedEvent, json::Record(nullptr));
  if (outcome) {
    // Read afresh, since the settings may have changed while the brain was answering.
    const companion::Settings settings = companion->settings.settings();
    summary.search = settings.search.has_value();
    if (tips) {
      tips::after_turn(*tips, {desk, &chat, &clock}, summary, surroundings(settings, features));
    } else {
      (void)tips::take_noticed();
    }
  }
  return outcome;
}

}  // namespace

// The row shares ownership of `features` but keeps only a reference to `threads`, which must
// therefore outlive the table.
Status add_rows(commands::Table& table, std::shared_ptr<const Features> features, app::Threads& threads) {
  namespace c = commands;
  // The binders after the handler are matched to its parameters by position, so both lists must
  // change together.
  return table.add(c::row(
      "send_chat", c::Mode::async,
      [features = std::move(features), &threads](platform::Windows& windows, platform::Displays& displays, platform::PageChannel& pages,
               clock::Clock& clock, State* root, Chat& chat, tips::Tips* tips, const companion::Folder* folder, const host::BrainCalls* brain,
               const companion::SettingsView* settings, const memory::Live* memory, std::string token,
               std::string text, std::int64_t at,
               std::optional<std::string> image, std::optional<std::vector<attachments::AttachedFile>> files,
               std::optional<bool> force_search, std::optional<std::uint64_t> screenshot,
               std::optional<std::int64_t> screenshot_topic) {
        std::optional<CompanionHandles> companion;
        // All four handles or none: if one is missing, send_chat refuses with "disabled".
        if (folder != nullptr && brain != nullptr && settings != nullptr && memory != nullptr) {
          companion.emplace(CompanionHandles{*folder, *brain, *settings, *memory});
        }
        return send_chat({windows, displays, pages}, clock, root, chat, tips, *features, threads, companion,
                         Question{std::move(token), std::move(text), at, std::move(image), std::move(files),
                                  force_search, screenshot, screenshot_topic});
      },
      c::windows, c::displays, c::pages, c::clock, c::state_if<State>, c::state<Chat>, c::state_if<tips::Tips>, c::state_if<companion::Folder>, c::state_if<host::BrainCalls>,
      c::state_if<companion::SettingsView>, c::state_if<memory::Live>, c::key<std::string>("token"), c::key<std::string>("text"), c::key<std::int64_t>("at"),
      c::optional<std::string>("image"), c::optional<std::vector<attachments::AttachedFile>>("files"),
      c::optional<bool>("forceSearch"), c::optional<std::uint64_t>("screenshot"),
      c::optional<std::int64_t>("screenshotTopic"))
                       .takes_body(kMaxCallBytes)
                       .answers_late());
}

}  // namespace quimbly::chat::turn
