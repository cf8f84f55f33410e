/*
 * Keeps handlers in tables keyed by name and routes each notification through them: an exact name
 * wins over a fitting prefix, and the watchers run last unless the chosen handler stops the
 * message. Registration for named entries goes through one helper that refuses a key already
 * taken. Lookups take no lock, so the tables must be complete before the first dispatch.
 */
#include "brain/hooks/hooks.h"

namespace quimbly::brain::hooks {
namespace {

template <typename Table, typename Entry>
Status add_once(Table& table, std::string name, Entry entry, std::string_view what) {
  // Built before the emplace, which may move `name` away even when the key turns out to be taken.
  std::string taken = std::string(what) + " `" + name + "` has a handler";
  if (!table.emplace(std::move(name), std::move(entry)).second) return fail(std::move(taken));
  return ok();
}

}  // namespace

json::Record payload(const std::string& method, const json::Value& params) {
  json::Record record = json::Record::object();
  record["method"] = method;
  record["params"] = json::Record(params);
  return record;
}

Status Notifications::on(std::string method, Handler handler) {
  return add_once(exact_, std::move(method), std::move(handler), "notification");
}

Status Notifications::on_prefix(std::string prefix, Handler handler) {
  return add_once(prefixes_, std::move(prefix), std::move(handler), "notification");
}

void Notifications::on_every(Watcher watcher) { watchers_.push_back(std::move(watcher)); }

bool Notifications::dispatch(const std::string& method, const json::Value& params) const {
  const Handler* handler = nullptr;
  if (auto found = exact_.find(method); found != exact_.end()) {
    handler = &found->second;
  } else {
    std::size_t longest = 0;
    for (const auto& [prefix, candidate] : prefixes_) {
      // The null test lets an empty prefix, whose size 0 never exceeds `longest`, still match.
      // With "chat." and "chat.re" registered, "chat.reminder" goes to the second.
      if (method.starts_with(prefix) && (handler == nullptr || prefix.size() > longest)) {
        handler = &candidate;
        longest = prefix.size();
      }
    }
  }
  if (handler != nullptr && (*handler)(method, params) == Next::stop) return false;
  for (const Watcher& watcher : watchers_) watcher(method, params);
  return true;
}

const json::Value& HostCall::param(std::string_view key) const {
  // Static, so the reference returned for an absent key outlives the call.
  static const json::Value none;
  if (!params.is_object()) return none;
  auto found = params.find(key);
  return found == params.end() ? none : *found;
}

Status HostMethods::add(std::string method, Access access, HostMethod handler, Waits waits) {
  return add_once(methods_, std::move(method), HostRow{access, std::move(handler), waits}, "host method");
}

const HostRow* HostMethods::find(std::string_view method) const {
  auto found = methods_.find(method);
  return found == methods_.end() ? nullptr : &found->second;
}

}  // namespace quimbly::brain::hooks
