/*
 * Builds the phone link and its incoming and outgoing transfers from closures over the App.
 * Closures that need the companion, the chat, the root state or the file manager look them up in
 * the App's managed state when called, so registration can come before those are made. The link is
 * built first, because both transfers take its waits and reuse some of its plugs; they are then
 * joined to it and all three are registered.
 */
#include "app/phone_plugs.h"

#include "app/snapshot.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "companion/runtime/companion.h"
#include "desktop/reveal.h"
#include "file_transfer/lab.h"
#include "file_transfer/setup.h"
#include "permissions/permissions.h"
#include "phone/incoming.h"
#include "phone/outgoing.h"
#include "phone/rules.h"
#include "platform/linux/environment.h"
#include "platform/linux/network.h"
#include "platform/programs.h"

namespace quimbly::phone_plugs {

void register_phone(app::App& app) {
  phone::Plugs plugs;
  plugs.companion_dir = [&app]() -> Result<std::filesystem::path> {
    auto companion = QUIMBLY_TRY(app.state<companion::runtime::Companion>());
    return companion->dir();
  };
  plugs.clock = &app.clock();
  plugs.changed = [&app](const json::Value& status) {
    (void)app.shell().emit_all(phone::kChangedEvent, json::Record(status));
  };
  // With no chat registered the payload is dropped.
  plugs.bubble = [&app](const json::Value& payload) {
    if (auto chat = app.state<chat::Chat>()) (void)chat::show(app.shell(), **chat, payload, false);
  };
  // Without registered permissions the phone is allowed. With them the "localNetwork" switch
  // decides, and a root state that is not registered is passed on as null.
  plugs.allowed = [&app] {
    auto permissions = app.state<permissions::Permissions>();
    auto state = app.state<State>();
    return !permissions || permissions::is_enabled(**permissions, state ? state->get() : nullptr, "localNetwork");
  };
  plugs.lan_address = [] {
    std::vector<phone::rules::Interface> interfaces;
    for (auto& [name, address] : platform::linux_::ipv4_interfaces()) interfaces.push_back({name, address});
    return phone::rules::pick_address(interfaces, platform::linux_::route_hint());
  };
  plugs.pet_name = [&app]() -> Result<std::string> {
    auto state = QUIMBLY_TRY(app.state<State>());
    auto pet = QUIMBLY_TRY(chat::pet(*state));
    return pet.name;
  };
  plugs.used = [&app] { tip_used(app, "phone"); };
  plugs.downloads = [] { return platform::linux_::folders_from_environment().download_dir; };
  plugs.open_folder = [&app](const std::filesystem::path& folder) -> Status {
    auto files = QUIMBLY_TRY(app.state<platform::FileManager>());
    return desktop::open_folder(*files, folder);
  };
  // `plugs` is moved from here, so what the transfers share with the link is read back through
  // `link->plugs()`.
  auto link = std::make_shared<phone::Phone>(std::move(plugs));

  phone::IncomingPlugs incoming;
  incoming.companion_dir = link->plugs().companion_dir;
  incoming.clock = &app.clock();
  // A plain pointer obtained from the link, as in `outgoing` below: the link has to outlive the
  // use both transfers make of it.
  incoming.waits = &link->waits();
  incoming.downloads = link->plugs().downloads;
  incoming.bubble = link->plugs().bubble;
  incoming.to_pet = [&app](std::string_view event, const json::Record& payload) {
    (void)app.shell().emit_to(window_labels::kPet, event, payload);
  };
  incoming.to_all = [&app](std::string_view event, const json::Record& payload) {
    (void)app.shell().emit_all(event, payload);
  };
  incoming.trash = [&app](const std::filesystem::path& path) { return app.trash().trash(path); };
  auto receiving = std::make_shared<phone::Incoming>(std::move(incoming));
  auto outgoing = std::make_shared<phone::Outgoing>(phone::OutgoingPlugs{
      .companion_dir = link->plugs().companion_dir,
      .clock = &app.clock(),
      .waits = &link->waits(),
      .held_paths = [&app] { return file_transfer::staged_paths(file_transfer::registered(app).get()); },
      .pet_name = link->plugs().pet_name});
  // Joined before the `manage` calls, which move all three pointers away.
  link->set_transfers(std::make_shared<phone::Joined>(receiving, outgoing));
  app.manage(std::move(receiving));
  app.manage(std::move(link));
  app.manage(std::move(outgoing));
}

}  // namespace quimbly::phone_plugs
