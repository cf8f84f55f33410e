/*
 * Connects page commands to the `External` of the running companion and to its brain. A row added
 * by `add_rows` takes its handler's arguments from the state, the clock and the named keys, in the
 * order of the handler's parameters. Handlers that change servers edit the configuration first and
 * then, where a connection may be out of date, go through `disconnect`.
 */
#include "external/commands/commands.h"

#include "host/host.h"

namespace quimbly::external::commands {

namespace {

constexpr std::string_view kDisconnect = "disconnect_mcp";

}  // namespace

External& of(const host::BrainCalls& brain) { return brain.host()->external(); }

Status disconnect(const host::BrainCalls& brain, const std::string& name) {
  auto client = brain.client();
  if (!client) return ok();
  QUIMBLY_TRY(client->call(kDisconnect, json::Value{{"name", name}}));
  return ok();
}

Status set_mcp(const host::BrainCalls& brain, const Server& server, bool remove) {
  // The edit comes first: if it is refused or cannot be written, the brain is not called and keeps
  // its connection.
  QUIMBLY_TRY(of(brain).set_server(server, remove));
  return disconnect(brain, server.name);
}

Status enable_mcp(const host::BrainCalls& brain, const Server& server, bool enabled) {
  QUIMBLY_TRY(of(brain).enable_server(server, enabled));
  // Switching on makes no brain call, so only switching off can return an error from the brain.
  return enabled ? ok() : disconnect(brain, server.name);
}

Status add_rows(quimbly::commands::Table& table) {
  namespace c = quimbly::commands;
  using c::Mode;
  using c::WindowCheck;
  const auto running = c::state<host::BrainCalls>;
  QUIMBLY_TRY(table.add(c::row(
      "external_config", Mode::sync, [](const host::BrainCalls& brain) -> Result<Config> { return of(brain).config(); },
      running)));
  QUIMBLY_TRY(table.add(c::row("set_mcp", Mode::async, &set_mcp, running, c::key<Server>("server"),
                               c::key<bool>("remove"))
                            .only_from(WindowCheck::main_only, "host.toolsInSettings")));
  QUIMBLY_TRY(table.add(c::row("enable_mcp", Mode::async, &enable_mcp, running, c::key<Server>("server"),
                               c::key<bool>("enabled"))
                            .only_from(WindowCheck::main_only, "host.confirmInSettings")));
  QUIMBLY_TRY(table.add(c::row(
      "revoke_tool", Mode::sync, [](const host::BrainCalls& brain, const Grant& grant) { return of(brain).revoke(grant); },
      running, c::key<Grant>("grant"))));
  // Synchronous because `approve` hands the answer over without waiting for the thread that asked.
  return table.add(c::row(
      "approve_tool", Mode::sync,
      [](const host::BrainCalls& brain, clock::Clock& clock, const std::string& id, const std::string& choice) {
        return of(brain).approve(id, choice, clock);
      },
      running, c::clock, c::key<std::string>("id"), c::key<std::string>("choice")));
}

}  // namespace quimbly::external::commands
