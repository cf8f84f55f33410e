#include "host/host.h"

namespace quimbly::host {

Result<std::shared_ptr<Host>> Host::open(std::filesystem::path companion_dir, std::filesystem::path library_dir) {
  return std::shared_ptr<Host>(new Host(std::move(companion_dir), std::move(library_dir)));
}

Result<json::Value> Host::call(const std::string&, const json::Value&) { return fail("未知后台方法"); }

bool Host::has_token(const std::string&) { return false; }

Result<bool> Host::authorize(const json::Value&, const brain::Events&, std::chrono::milliseconds) { return false; }

}  // namespace quimbly::host
