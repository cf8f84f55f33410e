#include "external/commands/commands.h"

#include "host/host.h"

namespace quimbly::external::commands {

namespace {

constexpr std::string_view kDisconnect = "disconnect_mcp";

}  // namespace

External& of(companion::runtime::Companion& companion) { return companion.host()->external(); }

Status disconnect(const companion::runtime::Companion& companion, const std::string& name) {
  auto client = companion.client();
  if (!client) return ok();
  QUIMBLY_TRY(client->call(kDisconnect, json::Value{{"name", name}}));
  return ok();
}

Status set_mcp(companion::runtime::Companion& companion, const Server& server, bool remove) {
  QUIMBLY_TRY(of(companion).set_server(server, remove));
  return disconnect(companion, server.name);
}

Status enable_mcp(companion::runtime::Companion& companion, const Server& server, bool enabled) {
  QUIMBLY_TRY(of(companion).enable_server(server, enabled));
  return enabled ? ok() : disconnect(companion, server.name);
}

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  using c::WindowCheck;
  using companion::runtime::Companion;
  const auto running = c::state<Companion>;
  QUIMBLY_TRY(table.add(c::row(
      "external_config", Mode::sync, [](Companion& companion) -> Result<Config> { return of(companion).config(); },
      running)));
  QUIMBLY_TRY(table.add(c::row("set_mcp", Mode::async, &set_mcp, running, c::key<Server>("server"),
                               c::key<bool>("remove"))
                            .only_from(WindowCheck::main_only, "host.toolsInSettings")));
  QUIMBLY_TRY(table.add(c::row("enable_mcp", Mode::async, &enable_mcp, running, c::key<Server>("server"),
                               c::key<bool>("enabled"))
                            .only_from(WindowCheck::main_only, "host.confirmInSettings")));
  QUIMBLY_TRY(table.add(c::row(
      "revoke_tool", Mode::sync, [](Companion& companion, const Grant& grant) { return of(companion).revoke(grant); },
      running, c::key<Grant>("grant"))));
  return table.add(c::row(
      "approve_tool", Mode::sync,
      [](Companion& companion, clock::Clock& clock, const std::string& id, const std::string& choice) {
        return of(companion).approve(id, choice, clock);
      },
      running, c::clock, c::key<std::string>("id"), c::key<std::string>("choice")));
}

}  // namespace quimbly::external::commands
