#include "chat/turn/review.h"

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brain/log.h"
#include "brain/methods.h"
#include "history/reads.h"
#include "host/host.h"
#include "memory/store.h"
#include "platform/thread_name.h"
#include "usage/usage.h"

namespace quimbly::chat::turn {
namespace {

// One review, on its own thread: everything it uses is its own copy, or shared (the host API), so it
// may outlast the turn that scheduled it.
void review(const std::shared_ptr<host::Host>& host, const memory::Live& memory, const brain::Client& brain,
            const std::string& pet_id,
            std::int64_t turn_id, const std::filesystem::path& companion_dir,
            const std::vector<history::Turn>& turns) {
  platform::name_this_thread(kReviewThread);
  if (!memory.on.load()) return;
  auto lease = host::Host::lease(host, fmt::format("{}{}", kReviewTokenPrefix, turn_id), pet_id);
  if (!lease) return;
  auto books = memory::read(companion_dir, pet_id);
  if (!books) return;
  json::Record history = json::Record::array();
  for (const history::Turn& turn : turns) history.push_back(history::to_json(turn));
  // Keys in ascending order, the turns as records in their declared layout.
  json::Record params = json::Value{{"history", nullptr},
                                    {"memoryEnabled", true},
                                    {"sections", {{"notes", books->notes_text()},
                                                  {"profile", books->profile},
                                                  {"user", books->user_text()}}},
                                    {"text", kReviewPrompt},
                                    {"token", lease->token()}};
  params["history"] = std::move(history);
  // The outcome is the brain's business: whatever it changed went through the host API already.
  (void)brain.call(brain::methods::kReview, std::move(params));
}

}  // namespace

void schedule_review(const CompanionHandles& companion, brain::Client client, std::string pet_id,
                     std::int64_t turn_id, clock::Clock& clock, app::Threads& threads) {
  const std::filesystem::path& dir = companion.folder.dir();
  const std::filesystem::path logs = dir / "logs";
  if (!usage::allowed(dir, companion.settings.settings().daily_limit, clock)) return;
  auto due = history::review_due(dir);
  if (!due) return brain::log(logs, kReviewUnavailable, clock);
  if (!due->has_value()) return;
  auto body = [host = companion.brain.host(), &memory = companion.memory, brain = std::move(client),
               pet = std::move(pet_id), turn_id, dir,
               turns = std::move(**due)] { review(host, memory, brain, pet, turn_id, dir, turns); };
  if (!threads.start_thread(std::move(body))) brain::log(logs, kReviewNotStarted, clock);
}

}  // namespace quimbly::chat::turn
