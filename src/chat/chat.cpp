/*
 * Keeps the state of the single running chat turn and lets the brain's notifications change it.
 * `RunningTurn::begin` fills `turn_`, `notify` reaches it through `change_active`, which turns
 * away a foreign token, and `streamed` copies out what has gathered. The text must be read before
 * the `RunningTurn` ends, because ending it clears the turn. The bubble's payload and the
 * clipboard panel sit behind separate locks, so work on them does not hold up a streaming turn.
 */
#include "chat/chat.h"

#include <algorithm>
#include <utility>

#include "brain/methods.h"
#include "library/pets.h"
#include "locale/locale.h"

namespace quimbly::chat {

// The answer can be out of date once the lock is released; code that wants to start a turn must
// rely on `begin`, which tests and sets in one step.
bool Chat::is_running() const {
  std::lock_guard guard(turn_mutex_);
  return turn_.has_value();
}

std::optional<ActiveTurn> Chat::active() const {
  std::lock_guard guard(turn_mutex_);
  return turn_;
}

// The token is compared and `change` run under one lock, so the turn cannot end or be replaced in
// between. The mutex is not recursive: `change` must not call back into functions that take it,
// such as `active` or `is_running`.
bool Chat::change_active(std::string_view token, const std::function<void(ActiveTurn&)>& change) {
  std::lock_guard guard(turn_mutex_);
  if (!turn_ || turn_->token != token) return false;
  change(*turn_);
  return true;
}

std::optional<json::Value> Chat::last_bubble() const {
  std::lock_guard guard(bubble_mutex_);
  return bubble_;
}

void Chat::remember_bubble(json::Value payload) {
  std::lock_guard guard(bubble_mutex_);
  bubble_ = std::move(payload);
}

void Chat::forget_bubble() {
  std::lock_guard guard(bubble_mutex_);
  bubble_.reset();
}

void Chat::attach_panel(std::shared_ptr<ClipboardPanel> panel) {
  std::lock_guard guard(panel_mutex_);
  panel_ = std::move(panel);
}

// Hands out a shared pointer, so the panel stays alive for a caller even if `attach_panel`
// replaces it meanwhile, and its methods run with the lock already released.
std::shared_ptr<ClipboardPanel> Chat::panel() const {
  std::lock_guard guard(panel_mutex_);
  return panel_;
}

bool Chat::panel_active() const {
  auto held = panel();
  return held && held->active();
}

bool Chat::panel_centered() const {
  auto held = panel();
  return held && held->centered();
}

void Chat::keep_underlay(bool focusable) const {
  if (auto held = panel()) held->keep_underlay(focusable);
}

Result<RunningTurn> RunningTurn::begin(Chat& chat, std::string token) {
  std::lock_guard guard(chat.turn_mutex_);
  if (chat.turn_) return fail(locale::t("chat.stopFirst"));
  // `text` and `steps` keep their defaults, an empty string and an empty array, so nothing of an
  // earlier turn carries over.
  chat.turn_ = ActiveTurn{.token = std::move(token)};
  return RunningTurn(&chat);
}

RunningTurn& RunningTurn::operator=(RunningTurn&& other) noexcept {
  // Without this test a self-move would end the turn it is meant to keep.
  if (this != &other) {
    // The turn held so far is ended first; once its pointer was overwritten, nothing could clear
    // it and `begin` would go on refusing new turns.
    end();
    chat_ = std::exchange(other.chat_, nullptr);
  }
  return *this;
}

// Gives an empty turn, not an error, when this object was moved from.
ActiveTurn RunningTurn::streamed() const {
  if (chat_ == nullptr) return {};
  return chat_->active().value_or(ActiveTurn{});
}

void RunningTurn::end() {
  // Must come before the lock: the temporary that `begin` moves into its result is destroyed while
  // `begin` still holds this mutex, and locking it again would deadlock.
  if (chat_ == nullptr) return;
  std::lock_guard guard(chat_->turn_mutex_);
  chat_->turn_.reset();
  chat_ = nullptr;
}

bool busy(const Chat& chat) { return chat.is_running(); }

bool answering(const Chat& chat) { return chat.is_running(); }

Result<ActivePet> pet(const State& state) {
  Settings settings = QUIMBLY_TRY(get_settings(state));
  if (!settings.activeId) return fail(locale::t("host.pickPet"));
  library::Pet found = QUIMBLY_TRY(library::pet(state.data_dir(), *settings.activeId));
  return ActivePet{.id = std::move(found.id), .name = std::move(found.displayName),
                   .description = std::move(found.description)};
}

std::int64_t now(const clock::Clock& clock) { return std::max<std::int64_t>(0, clock.now_ms()); }

namespace {

// The "token" of a turn notification, none when it is missing or not a string (it then never matches).
std::optional<std::string_view> token_of(const json::Value& params) {
  if (!params.is_object()) return std::nullopt;
  auto found = params.find("token");
  if (found == params.end() || !found->is_string()) return std::nullopt;
  // The view points into `params` and is valid only as long as that value lives unchanged.
  return std::string_view(found->get_ref<const std::string&>());
}

// The member `key` of `params`, null when it is missing (or `params` is no object).
const json::Value& member(const json::Value& params, std::string_view key) {
  // Static, so the returned reference stays valid after the call; a local null would dangle.
  static const json::Value none;
  if (!params.is_object()) return none;
  auto found = params.find(key);
  return found == params.end() ? none : *found;
}

// Runs `change` before returning or not at all, which is why the lambdas in `notify` may capture
// by reference.
void change_turn(Chat& chat, const json::Value& params, const std::function<void(ActiveTurn&)>& change) {
  if (auto token = token_of(params)) (void)chat.change_active(*token, change);
}

}  // namespace

void notify(const NotifyContext& context, std::string_view method, const json::Value& params) {
  namespace methods = brain::methods;
  if (method == methods::kChatSteps) {
    // The list is replaced whole, not merged with the one before.
    change_turn(*context.chat, params, [&](ActiveTurn& turn) { turn.steps = member(params, "steps"); });
  } else if (method == methods::kChatDelta) {
    const json::Value& delta = member(params, "delta");
    if (!delta.is_string()) return;
    // "Hel" followed by "lo" leaves "Hello"; the result depends on the notifications arriving in
    // order.
    change_turn(*context.chat, params, [&](ActiveTurn& turn) { turn.text += delta.get_ref<const std::string&>(); });
  } else if (method == methods::kChatRewind) {
    const json::Value& text = member(params, "text");
    // Later deltas are appended to the text set here, so a rewind to "Hel" and a delta "p" give
    // "Help".
    change_turn(*context.chat, params, [&](ActiveTurn& turn) {
      turn.text = text.is_string() ? text.get<std::string>() : std::string();
    });
  } else if (method == methods::kCrash) {
    // Only the screen is touched: the active turn stays until its `RunningTurn` ends.
    if (context.screen) {
      context.screen->end_snip();
      (void)context.screen->show_bubble({{"at", now(context.clock)}, {"mode", "error"}, {"reason", "crash"}}, false);
    }
  } else if (method == methods::kApprovalAsk) {
    if (context.screen) {
      (void)context.screen->show_bubble({{"at", now(context.clock)}, {"mode", "authorization"}, {"request", params}}, true);
    }
    // Outside the test for `screen`, so the pet acts out the request even when there is no screen
    // to open the bubble.
    json::Record motion = json::Record::object();
    motion["kind"] = "authorization";
    (void)context.pages.emit_to(window_labels::kPet, kMotionEvent, motion);
  }
}

void add_notifications(brain::hooks::Notifications& table, NotifyContext context) {
  // The handler owns the context and so shares ownership of the chat and the screen; the clock and
  // the page channel are held by reference only and must outlive the table.
  table.on_every([context = std::move(context)](const std::string& method, const json::Value& params) {
    notify(context, method, params);
  });
}

}  // namespace quimbly::chat
