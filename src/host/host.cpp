#include "host/host.h"

namespace quimbly::host {

Result<std::shared_ptr<Host>> Host::open(std::filesystem::path companion_dir) {
  auto external = QUIMBLY_TRY(external::External::open(companion_dir));
  return std::shared_ptr<Host>(new Host(std::move(companion_dir), std::move(external)));
}

Result<json::Value> Host::call(const std::string& method, const json::Value& params) {
  if (const auto* handler = methods.find(method)) return (*handler)(params);
  return fail(std::string(kUnknownMethod));
}

bool Host::has_token(const std::string&) { return false; }

Result<bool> Host::authorize(const json::Value&, const brain::Events&, std::chrono::milliseconds) { return false; }

}  // namespace quimbly::host
