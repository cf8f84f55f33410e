#include "brain/probe.h"

#include <unistd.h>

#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "brain/supervisor.h"

namespace quimbly::brain {
namespace {

// Nanoseconds since 1970, as one decimal number for the test item's account name.
Result<std::string> unix_nanoseconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("the system clock is set before 1970");
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

Status check_keychain(platform::Keychain& keychain, std::string& read_back) {
  const std::string account = fmt::format("probe-{}-{}", ::getpid(), QUIMBLY_TRY(unix_nanoseconds()));
  QUIMBLY_TRY(keychain.set_password(kProbeService, account, kProbePassword));
  auto read = keychain.get_password(kProbeService, account);
  auto removed = keychain.delete_password(kProbeService, account);
  if (!removed) return fail(std::move(removed).error());
  if (!read) return fail(std::move(read).error());
  if (*read != kProbePassword) return fail("钥匙串回读不一致");
  read_back = std::move(*read);
  return ok();
}

}  // namespace

Status probe(const std::filesystem::path& brain_program) {
  return probe(brain_program, platform::system_keychain(), std::cout);
}

Status probe(const std::filesystem::path& brain_program, platform::Keychain& keychain, std::ostream& out,
             clock::Clock& clock) {
  std::string api_key;
  QUIMBLY_TRY(check_keychain(keychain, api_key));

  auto supervisor = QUIMBLY_TRY(Supervisor::start(brain_program, {}, json::Value{{"apiKey", api_key}}, clock));
  const Ping first = QUIMBLY_TRY(supervisor.ping());
  QUIMBLY_TRY(supervisor.restart());
  const Ping second = QUIMBLY_TRY(supervisor.ping());

  if (first.pid == second.pid || first.result != "pong" || second.result != "pong") {
    return fail("大脑重启检查失败");
  }
  { Supervisor stopped = std::move(supervisor); }  // stopped and reaped before the line is printed
  out << fmt::format("钥匙串读写通过；大脑 {} → {}，两次 pong，已停止\n", first.pid, second.pid);
  out.flush();
  return ok();
}

}  // namespace quimbly::brain
