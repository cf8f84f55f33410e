// The program's own cost of one chat turn: "send_chat" from the Quimbly window through the dispatcher, as
// a page calls it, until its answer, against the bare brain call the turn makes.
//
// One companion for the whole run, set up as the program sets it up (the program's command table, its
// notifications and host requests plugged in) on the in-process desktop and a test clock, on a
// temporary data folder with one pet, and the stand-in brain answering every "chat" at once with the
// same small answer.
//
// BM_Turn: per iteration one turn to its answer (the timed figure), then one bare `client.call("chat")`
// with the parameters the turn sent (read once from the stand-in's record, after a first turn), so both
// see the same moment of a busy machine. The clock moves 31 minutes before each turn, so every turn
// opens a fresh topic and sends the brain the same parameters: no earlier turns, the same time note.
// The memory switch is on, as it is by default, so every sixth answered turn also starts the memory
// review (a thread of its own that calls the brain's "review"): that is part of what a turn costs the
// program and is left in. Counters: turn_ms, floor_ms, own_ms (turn − floor) and ratio (turn / floor).
//
// BM_Turn/stored:100000: the same on a second companion whose history holds 100,000 answered turns
// (20,000 closed topics of five turns, each with steps and sources) before its first turn: what a turn
// costs must not grow with the history.
//
// BM_Floor: the bare call alone, the same parameters on the same brain.
//
// BM_Part/<name>: each thing the turn does besides the brain call, alone on the same files, so that the
// report says where the program's share goes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/companion_wiring.h"
#include "app/program_table.h"
#include "focus/focus.h"
#include "base/files.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "history/database.h"
#include "brain/methods.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "chat/tips.h"
#include "chat/turn/context.h"
#include "companion/credentials.h"
#include "companion/runtime/companion.h"
#include "core/commands.h"
#include "core/state.h"
#include "documents/search.h"
#include "history/reads.h"
#include "history/turn_records.h"
#include "host/host.h"
#include "memory/store.h"
#include "persona/persona.h"
#include "pet/pet_action.h"
#include "platform/sim/keychain.h"
#include "platform/sim/services.h"
#include "shortcuts/shortcuts.h"
#include "usage/usage.h"

namespace quimbly {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTopicGap = 31min;  // past the time a topic stays open: each turn opens a fresh one
constexpr auto kBound = 30s;       // how long the brain may take to start, and a turn to end
const std::string kPet = "mochi";
const std::string kToken = "bench-turn";
const std::string kQuestion = "What should I cook tonight?";

fs::path stand_in() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "companion-brain"; }

fs::path make_root() {
  std::string pattern = (fs::temp_directory_path() / "quimbly-bench-turn-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// The companion on a data folder of its own, as the program sets it up, with the brain started.
// Writes `turns` answered turns in closed topics of five into the history of `companion_dir`, in one
// transaction of plain inserts, and indexes them, as the turns of a history in use are.
Status fill_history(const fs::path& companion_dir, int turns) {
  SQLite::Database db = QUIMBLY_TRY(history::open(companion_dir));
  QUIMBLY_TRY(sqlite::immediate(db, [&]() -> Status {
    SQLite::Statement topic(db, "INSERT INTO sessions(id,pet,last_at,closed) VALUES(?,?,?,1)");
    SQLite::Statement turn(db, "INSERT INTO turns(id,session,question,answer,at,time_note) VALUES(?,?,?,?,?,'')");
    SQLite::Statement steps(db, "INSERT INTO turn_steps VALUES(?,'[{\"status\":\"done\",\"tool\":\"memory_search\"}]')");
    SQLite::Statement sources(db, "INSERT INTO turn_sources VALUES(?,'[{\"title\":\"Garden\",\"url\":\"https://e.example/g\"}]')");
    constexpr std::int64_t kStart = 1'700'000'000'000;
    for (int id = 1; id <= turns; ++id) {
      const int session = (id - 1) / 5 + 1;
      if ((id - 1) % 5 == 0) {
        topic.bind(1, session);
        topic.bind(2, kPet);
        topic.bind(3, kStart + id * 1000);
        topic.exec();
        topic.reset();
      }
      turn.bind(1, id);
      turn.bind(2, session);
      turn.bind(3, "What did we say about the garden on day " + std::to_string(id) + "?");
      turn.bind(4, "On day " + std::to_string(id) + " we planned tomatoes along the south wall; " + std::string(300, 'x'));
      turn.bind(5, kStart + id * 1000);
      turn.exec();
      turn.reset();
      for (SQLite::Statement* extra : {&steps, &sources}) {
        extra->bind(1, id);
        extra->exec();
        extra->reset();
      }
    }
    return ok();
  }));
  return history::index_listed(db);
}

struct Companionship {
  int stored = 0;  // answered turns written into the history before the first turn
  fs::path root = make_root();
  fs::path data = root / "data";
  fs::path record = root / "brain-record.jsonl";
  platform::sim::Keychain keychain;
  platform::sim::Desktop desktop{platform::Folders{root, root / "cache", std::nullopt, std::nullopt, std::nullopt}};
  clock::TestClock clock;
  app::Program program;
  app::App app{desktop.services(), clock, 2};
  // Set by a page sink of the benchmark's own once the brain said it is ready.
  std::shared_ptr<std::atomic<bool>> brain_ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<companion::runtime::Companion> companion;
  std::shared_ptr<State> state;
  std::optional<brain::Client> client;
  json::Value chat_params;  // what the brain got with the first turn's "chat"
  std::string failure;      // why the set-up failed; empty when it did not

  explicit Companionship(int stored_turns) : stored(stored_turns) {
    clock.set(1'800'000'000'000);
    // The stand-in reads these when it starts: every "chat" answered at once, every line recorded.
    ::setenv("COMPANION_BRAIN_SCENARIO", R"({"chat": [{"result": {"text": "ok"}}]})", 1);
    ::setenv("COMPANION_BRAIN_RECORD", record.c_str(), 1);
    desktop.shell.add_page_sink([ready = brain_ready](const platform::Emitted& sent) {
      if (sent.event == "brain-event" && sent.payload.value("method", "") == "ready") *ready = true;
    });
    if (auto set_up = start(); !set_up) failure = set_up.error();
  }
  ~Companionship() {
    desktop.shell.set_command_handler({});
    companion.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  Status start() {
    fs::create_directories(data / "pets" / kPet);
    const json::Value pet{{"id", kPet}, {"displayName", "Mochi"}, {"description", "a small cat"},
                          {"spritesheetPath", "sheet.webp"}};
    if (!files::write_atomic(data / "pets" / kPet / "pet.json", pet.dump(), {})) return fail("cannot write the pet");
    program.bindings = std::make_shared<shortcuts::Bindings>(app.global_shortcuts());
    app.manage(program.bindings);
    program.focus = std::make_shared<focus::Focus>();
    app.manage(program.focus);
    Settings settings;
    settings.activeId = kPet;
    state = std::make_shared<State>(data, settings);
    app.manage(state);
    program.root = state;
    program.chat = std::make_shared<chat::Chat>();
    app.manage(program.chat);
    companion = QUIMBLY_TRY(companion::runtime::Companion::open(
        data, {.secrets = std::make_shared<credentials::SystemSecrets>(keychain),
               .brain_program = stand_in()}));
    if (stored > 0) QUIMBLY_TRY(fill_history(companion->dir(), stored));
    QUIMBLY_TRY(companion_wiring::plug_companion(app, program, *companion));
    app.manage(std::make_shared<tips::Tips>(companion->dir()));
    companion_wiring::manage_handles(app, companion);
    program.companion = companion;
    app.manage(companion);
    QUIMBLY_TRY(chat::ensure(desktop.shell));
    QUIMBLY_TRY(desktop.shell.create_window({.label = "pet", .url = "pet.html", .size = {200, 200}}));
    QUIMBLY_TRY(desktop.shell.create_window({.label = "quimbly", .url = "quimbly.html", .size = {800, 600}}));
    auto table = QUIMBLY_TRY(program_table::make(app, program));
    commands::install(desktop.shell, std::make_shared<commands::Dispatcher>(app, std::move(table)));

    companion::Settings on = companion->settings();
    on.enabled = true;
    {
      std::lock_guard configuration(companion->configuration());
      QUIMBLY_TRY(companion->sync(on, ""));
    }
    QUIMBLY_TRY(wait_ready());
    client = QUIMBLY_TRY(companion->client());
    // A first turn, which also gives the parameters of the bare call.
    QUIMBLY_TRY(turn());
    const std::string received = QUIMBLY_TRY(files::read(record));
    for (std::size_t start = 0, end = 0; start < received.size(); start = end + 1) {
      end = std::min(received.find('\n', start), received.size());
      auto line = json::parse(std::string_view(received).substr(start, end - start));
      if (line && line->value("method", "") == brain::methods::kChat) chat_params = (*line)["params"];
    }
    if (chat_params.is_null()) return fail("the brain got no chat");
    return ok();
  }

  // Until the brain said it is ready, within kBound.
  Status wait_ready() {
    const auto deadline = Clock::now() + kBound;
    while (Clock::now() < deadline) {
      if (*brain_ready) return ok();
      std::this_thread::sleep_for(5ms);
    }
    return fail("the brain did not start");
  }

  // One turn, as the Quimbly window asks it, to its answer; the clock first moved past the open topic.
  Status turn() {
    clock.advance(kTopicGap);
    auto answer = std::make_shared<std::promise<Result<json::Record>>>();
    auto answered = answer->get_future();
    desktop.shell.invoke("quimbly", "send_chat",
                         json::Value{{"at", chat::now(clock)}, {"text", kQuestion}, {"token", kToken}},
                         [answer](Result<json::Record> outcome) { answer->set_value(std::move(outcome)); });
    if (answered.wait_for(kBound) != std::future_status::ready) return fail("the turn did not end");
    auto outcome = answered.get();
    if (!outcome) return fail("the turn failed: " + outcome.error());
    return ok();
  }

  // The bare call of the brain the turn makes.
  Status floor() {
    auto called = client->call(brain::methods::kChat, chat_params);
    if (!called) return fail("the brain call failed: " + called.error());
    return ok();
  }
};

Companionship* shared = nullptr;
Companionship* long_history = nullptr;

bool ready(benchmark::State& bench, Companionship* c = shared) {
  if (c->failure.empty()) return true;
  bench.SkipWithError(c->failure.c_str());
  return false;
}

double seconds_of(const std::function<Status()>& step, bool& failed) {
  const auto start = Clock::now();
  failed = failed || !step();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_Turn(benchmark::State& bench, Companionship* c) {
  if (!ready(bench, c)) return;
  double turns = 0, floors = 0;
  bool failed = false;
  for (auto _ : bench) {
    const double turn = seconds_of([c] { return c->turn(); }, failed);
    floors += seconds_of([c] { return c->floor(); }, failed);
    turns += turn;
    bench.SetIterationTime(turn);
    if (failed) break;
  }
  if (failed) return bench.SkipWithError("a turn or a bare call failed");
  const double n = static_cast<double>(bench.iterations());
  bench.counters["turn_ms"] = 1000 * turns / n;
  bench.counters["floor_ms"] = 1000 * floors / n;
  bench.counters["own_ms"] = 1000 * (turns - floors) / n;
  bench.counters["ratio"] = turns / floors;
}

void BM_Floor(benchmark::State& bench) {
  if (!ready(bench)) return;
  for (auto _ : bench) {
    if (!shared->floor()) return bench.SkipWithError("the bare call failed");
  }
}

// The things a turn does besides the brain call, each on the same files as the turns, on a turn begun
// once for them.
struct Part {
  const char* name;
  std::function<bool()> run;
};

std::vector<Part> parts() {
  Companionship& c = *shared;
  const fs::path dir = c.companion->dir();
  const std::shared_ptr<host::Host> host = c.companion->host();
  const chat::ActivePet pet{kPet, "Mochi", "a small cat"};
  const chat::Turn turn{.snip_topic = std::nullopt, .token = kToken, .pet = pet, .question = kQuestion,
                        .text = kQuestion, .files = {}, .picture = std::nullopt, .image_part = std::nullopt,
                        .force_search = false, .from_snip = false};
  c.clock.advance(kTopicGap);
  auto begun = history::begin_topic_turn(dir, c.clock, kPet, kQuestion, chat::now(c.clock),
                                         history::TopicChoice::automatic(), nullptr, "{}");
  if (!begun) return {};
  const std::int64_t id = begun->id;
  const json::Value steps = json::Value::array();
  // The document library's catalogue, as the program gives it; no other feature.
  struct Library final : chat::turn::Features {
    Result<std::string> catalog(const fs::path& library) const override { return documents::catalog(library); }
  };
  static const Library library;
  return {
      {"active_pet", [&c] { return chat::pet(*c.state).has_value(); }},
      {"lease_and_bind",
       [host, id] {
         auto lease = host::Host::lease(host, kToken + "-part", kPet);
         return lease && host->bind_turn(kToken + "-part", id).has_value();
       }},
      {"begin_topic_turn",
       [&c, dir] {
         c.clock.advance(kTopicGap);
         return history::begin_topic_turn(dir, c.clock, kPet, kQuestion, chat::now(c.clock),
                                          history::TopicChoice::automatic(), nullptr, "{}")
             .has_value();
       }},
      {"context",
       [&c, dir, host, begun = *begun, turn] {
         return chat::turn::context({dir, c.data, host->library_dir(), host->external(), library},
                                    c.companion->settings(), begun, turn)
             .has_value();
       }},
      {"context/memory_now",
       [&c, dir, host, turn] {
         return chat::turn::memory_now({dir, c.data, host->library_dir(), host->external(), library},
                                       c.companion->settings(), turn)
             .has_value();
       }},
      {"context/persona", [dir, pet] { return persona::get(dir, pet.id, pet.description).has_value(); }},
      {"context/notebooks", [dir] { return memory::read(dir, kPet).has_value(); }},
      {"context/catalog", [host] { return documents::catalog(host->library_dir()).has_value(); }},
      {"context/pet_actions",
       [&c] {
         benchmark::DoNotOptimize(pet_action::choices(c.data, kPet));
         return true;
       }},
      {"finish_turn", [dir, id, steps] { return history::finish_turn(dir, id, std::nullopt, "ok", std::nullopt, steps).has_value(); }},
      {"usage_allowed",
       [&c, dir] {
         benchmark::DoNotOptimize(usage::allowed(dir, c.companion->settings().daily_limit, c.clock));
         return true;
       }},
      {"review_due", [dir] { return history::review_due(dir).has_value(); }},
      {"tips_after_turn",
       [&c] {
         auto tips = c.app.state<tips::Tips>();
         if (!tips) return false;
         (void)tips::after_turn(**tips, {c.app.shell(), nullptr, &c.clock},
                                {.question = kQuestion, .picture = false, .files = {}, .search = false}, {});
         return true;
       }},
  };
}

void BM_Part(benchmark::State& bench, const std::function<bool()>& run) {
  if (!ready(bench)) return;
  for (auto _ : bench) {
    if (!run()) return bench.SkipWithError("the part failed");
  }
}

}  // namespace
}  // namespace quimbly

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto companionship = std::make_unique<quimbly::Companionship>(0);
  quimbly::shared = companionship.get();
  if (!companionship->failure.empty()) std::cerr << "set-up failed: " << companionship->failure << "\n";
  auto long_history = std::make_unique<quimbly::Companionship>(100'000);
  quimbly::long_history = long_history.get();
  if (!long_history->failure.empty()) std::cerr << "set-up with a long history failed: " << long_history->failure << "\n";
  benchmark::RegisterBenchmark("BM_Turn", quimbly::BM_Turn, quimbly::shared)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Turn/stored:100000", quimbly::BM_Turn, quimbly::long_history)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Floor", quimbly::BM_Floor)->Unit(benchmark::kMillisecond);
  std::vector<quimbly::Part> parts;
  if (companionship->failure.empty()) parts = quimbly::parts();
  for (const quimbly::Part& part : parts) {
    const std::string name = std::string("BM_Part/") + part.name;
    benchmark::RegisterBenchmark(name.c_str(), quimbly::BM_Part, part.run)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quimbly::shared = nullptr;
  quimbly::long_history = nullptr;
  long_history.reset();
  companionship.reset();
  return 0;
}
