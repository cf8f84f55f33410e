#include "external/external.h"

#include <system_error>

#include "base/files.h"
#include "locale/locale.h"

namespace quimbly::external {
namespace {

using json::field;
using json::shape;
constexpr auto kDefaulted = json::Presence::defaulted;

const auto kServer = shape("Server", false,
                           std::tuple{field("name", &Server::name), field("url", &Server::url),
                                      field("args", &Server::args, kDefaulted)});
const auto kGrant = shape("Grant", false, std::tuple{field("server", &Grant::server), field("tool", &Grant::tool)});
const auto kConfig = shape("Config", false,
                           std::tuple{field("servers", &Config::servers), field("grants", &Config::grants),
                                      field("enabled", &Config::enabled, kDefaulted)});

}  // namespace

Result<Server> Server::from_node(const json::Node& node) { return json::read_record<Server>(node, kServer); }
Result<Grant> Grant::from_node(const json::Node& node) { return json::read_record<Grant>(node, kGrant); }
Result<Config> Config::from_node(const json::Node& node) { return json::read_record<Config>(node, kConfig); }
json::Record to_json(const Server& server) { return json::write_record(server, kServer); }
json::Record to_json(const Grant& grant) { return json::write_record(grant, kGrant); }
json::Record to_json(const Config& config) { return json::write_record(config, kConfig); }

Result<std::unique_ptr<External>> External::open(const std::filesystem::path& companion_dir) {
  auto text = files::read(companion_dir / kFileName);
  if (!text) {
    std::error_code ignored;
    if (std::filesystem::symlink_status(companion_dir / kFileName, ignored).type() == std::filesystem::file_type::not_found) {
      return std::unique_ptr<External>(new External(companion_dir, Config{}));
    }
    return fail(std::move(text).error());
  }
  auto config = json::read_text<Config>(*text);
  if (!config) return fail(locale::t("host.toolsBroken"));
  return std::unique_ptr<External>(new External(companion_dir, std::move(*config)));
}

// TODO(stub): the edits and the approvals are being built.
struct External::Pending {};
External::External(std::filesystem::path dir, Config config) : dir_(std::move(dir)), config_(std::move(config)) {}
External::~External() = default;

Config External::config() const {
  std::lock_guard guard(mutex_);
  return config_;
}

bool web_grant(const Grant&) { return false; }
Status External::set_server(const Server&, bool) { return fail("not built"); }
Status External::enable_server(const Server&, bool) { return fail("not built"); }
Status External::revoke(const Grant&) { return fail("not built"); }
Result<bool> External::authorize(const json::Value&, const Notify&, std::chrono::milliseconds, const clock::Clock&,
                                 const TokenKnown&) {
  return false;
}
Status External::approve(const std::string&, const std::string&, const clock::Clock&) { return fail("请求已结束"); }
void External::cancel(const std::string&) {}

}  // namespace quimbly::external
