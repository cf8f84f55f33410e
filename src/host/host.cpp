/*
 * Requests of the brain are matched to a row of `methods`, checked against the table of leased
 * tokens and passed to the row's handler with the pet and turn of the lease. A caller first takes
 * a `Lease`, may bind a turn to it once that exists, and ends it by dropping the object. `call`
 * and `call_now` share `answer`, which makes the access checks.
 */
#include "host/host.h"

namespace quimbly::host {

// The lease held so far is ended first, or its token would stay in the table with no owner.
// Without the self-check, a self-move would end the very lease it should keep.
Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    end();
    host_ = std::move(other.host_);
    token_ = std::move(other.token_);
  }
  return *this;
}

Lease::~Lease() { end(); }

// Resetting `host_` makes a second call do nothing. Until then the lease keeps the host alive, so
// `release` has a valid object.
void Lease::end() {
  if (!host_) return;
  host_->release(token_);
  host_.reset();
}

Result<std::shared_ptr<Host>> Host::open(std::filesystem::path companion_dir, std::filesystem::path library_dir) {
  std::unique_ptr<external::External> external = QUIMBLY_TRY(external::External::open(companion_dir));
  // Plain `new`, since `std::make_shared` cannot reach the private constructor.
  return std::shared_ptr<Host>(new Host(std::move(companion_dir), std::move(library_dir), std::move(external)));
}

Result<Lease> Host::lease(const std::shared_ptr<Host>& host, std::string token, std::string pet) {
  {
    std::lock_guard guard(host->leases_mutex_);
    // Test and insertion are one step under the lock, so of two callers with the same token one
    // gets the lease.
    if (!host->leases_.try_emplace(token, Leased{std::move(pet), std::nullopt}).second) {
      return fail(std::string(kTokenTaken));
    }
  }
  return Lease(host, std::move(token));
}

Status Host::bind_turn(std::string_view token, std::int64_t turn) {
  std::lock_guard guard(leases_mutex_);
  auto leased = leases_.find(token);
  if (leased == leases_.end()) return fail(std::string(kTurnOver));
  leased->second.turn = turn;
  return ok();
}

void Host::release(const std::string& token) {
  {
    // The lock covers just the erase: `external_` is given a callback that takes this same
    // non-recursive mutex (see `authorize`).
    std::lock_guard guard(leases_mutex_);
    leases_.erase(token);
  }
  // After the token left the table, so that no new question of it can start waiting once these end.
  external_->cancel(token);
}

Result<json::Value> Host::call(const std::string& method, const json::Value& params) {
  return answer(methods.find(method), params);
}

// An empty optional means the method was not run, because it may wait or has no row. A refused
// token comes back as an error inside the optional.
std::optional<Result<json::Value>> Host::call_now(const std::string& method, const json::Value& params) {
  const brain::hooks::HostRow* row = methods.find(method);
  if (row == nullptr || row->waits != brain::hooks::Waits::never) return std::nullopt;
  return answer(row, params);
}

Result<json::Value> Host::answer(const brain::hooks::HostRow* row, const json::Value& params) {
  using brain::hooks::Access;
  if (row != nullptr && row->access == Access::open) return row->handler({.params = params});

  const json::Value* token = nullptr;
  if (params.is_object()) {
    auto found = params.find("token");
    if (found != params.end() && found->is_string()) token = &*found;
  }
  if (token == nullptr) return fail(std::string(kNoToken));
  const std::string& text = token->get_ref<const std::string&>();
  // Copied so that the handler runs without the lock. It keeps the pet and turn seen here even if
  // the lease ends meanwhile.
  Leased leased;
  {
    std::lock_guard guard(leases_mutex_);
    auto found = leases_.find(text);
    if (found == leases_.end()) return fail(std::string(kTurnOver));
    leased = found->second;
  }
  // Checked after the token, so an unknown method without a token reports `kNoToken`.
  if (row == nullptr || (row->access == Access::turn && !leased.turn)) return fail(std::string(kUnknownMethod));
  return row->handler({.params = params, .token = text, .pet = leased.pet, .turn = leased.turn});
}

bool Host::never_waits(const std::string& method) {
  const brain::hooks::HostRow* row = methods.find(method);
  return row != nullptr && row->waits == brain::hooks::Waits::never;
}

bool Host::has_token(const std::string& token) {
  std::lock_guard guard(leases_mutex_);
  return leases_.contains(token);
}

Result<bool> Host::authorize(const json::Value& params, const brain::Events& events, std::chrono::milliseconds limit,
                             clock::Clock& clock) {
  return external_->authorize(params, events, limit, clock,
                              [this](const std::string& token) { return has_token(token); });
}

}  // namespace quimbly::host
