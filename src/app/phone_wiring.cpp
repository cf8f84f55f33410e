/*
 * Gives the phone link and the holding area for files their access to the program. `make_phone`
 * builds one `Edges` and hands it to the phone and both transfers; `setup_held_files` later fills
 * `program.held_files`, through which `Edges` adds arrived files, lets files go and lists the held
 * ones. Until then those calls find no holding area, and window events are ignored. The companion
 * and the root state are held weakly and locked at each use, so either may be absent.
 */
#include "app/phone_wiring.h"

#include <cstdlib>

#include "app/snapshot.h"
#include "chat/bubble.h"
#include "chat/chat.h"
#include "companion/runtime/companion.h"
#include "core/state.h"
#include "desktop/reveal.h"
#include "file_transfer/drops.h"
#include "file_transfer/held.h"
#include "file_transfer/setup.h"
#include "focus/focus.h"
#include "permissions/permissions.h"
#include "phone/incoming.h"
#include "phone/link.h"
#include "phone/outgoing.h"
#include "phone/rules.h"
#include "platform/linux/environment.h"
#include "platform/linux/network.h"
#include "platform/programs.h"

namespace quimbly::phone_wiring {
namespace {

// Where dropped files lie in temporary places, from the environment: the system's temporary folders,
// $TMPDIR, the session's runtime folder, the user's cache folder (archive managers extract there) and
// home (sandboxed applications' data).
file_transfer::staging::Places staging_places() {
  // A variable that is unset and one that is set but empty both give an empty path, which the code
  // below treats as absent.
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::filesystem::path(value) : std::filesystem::path();
  };
  file_transfer::staging::Places places{.home = env("HOME"), .cache_dir = env("XDG_CACHE_HOME"), .temporary = {"/tmp", "/var/tmp"}};
  // With HOME=/home/ana and no XDG_CACHE_HOME the cache folder becomes /home/ana/.cache; with
  // neither set it stays empty, not a relative ".cache".
  if (places.cache_dir.empty() && !places.home.empty()) places.cache_dir = places.home / ".cache";
  for (const char* name : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    // Added after /tmp and /var/tmp without looking for duplicates: TMPDIR=/tmp lists /tmp twice.
    if (auto dir = env(name); !dir.empty()) places.temporary.push_back(std::move(dir));
  }
  return places;
}

}  // namespace


Result<std::filesystem::path> Edges::companion_dir() const {
  auto companion = program_.companion.lock();
  if (!companion) return fail("the companion is not open");
  return companion->dir();
}

void Edges::open(const json::Value& payload) {
  (void)chat::show(app_.shell(), *program_.chat, payload, false);
}

Result<std::string> Edges::name() const {
  auto root = program_.root.lock();
  if (!root) return fail("the root state is not made");
  auto pet = QUIMBLY_TRY(chat::pet(*root));
  return pet.name;
}

bool Edges::allowed() const {
  const auto& permissions = program_.permissions;
  // Without permissions the answer is yes; a root state that has gone is passed as null.
  return !permissions || permissions::is_enabled(*permissions, program_.root.lock().get(), "localNetwork");
}

std::optional<std::string> Edges::address() const {
  std::vector<phone::rules::Interface> interfaces;
  for (auto& [name, address] : platform::linux_::ipv4_interfaces()) interfaces.push_back({name, address});
  return phone::rules::pick_address(interfaces, platform::linux_::route_hint());
}

std::optional<std::filesystem::path> Edges::downloads() const {
  return platform::linux_::folders_from_environment().download_dir;
}

Status Edges::open_folder(const std::filesystem::path& folder) {
  if (!program_.file_manager) return fail("the file manager is not made");
  return desktop::open_folder(*program_.file_manager, folder);
}

void Edges::phone_used() { tip_used(app_, program_, "phone"); }

// Set by the holding area's step on the main thread, before any command that sends files is handled.
std::vector<std::string> Edges::held_paths() const { return file_transfer::staged_paths(program_.held_files.get()); }

void Edges::hold(const std::filesystem::path& path, bool is_text, const std::string& offer) {
  // A share of its own keeps the holding area alive until the change is done.
  const std::shared_ptr<file_transfer::state::Lab> lab = program_.held_files;
  if (!lab) return;
  const file_transfer::held::Stamp stamp = file_transfer::held::stamp(app_.clock().now_ms());
  auto changed = lab->change([&](json::Value& document) {
    return file_transfer::held::arrived(document, path.string(), is_text, offer, stamp);
  });
  // Windows are told only when the change succeeded and altered the document; a failed or empty
  // change stays silent.
  if (changed && *changed) tell_held(lab);
}

void Edges::let_go(const std::vector<std::string>& paths) {
  const std::shared_ptr<file_transfer::state::Lab> lab = program_.held_files;
  if (!lab) return;
  auto changed = lab->change([&](json::Value& document) { return file_transfer::held::let_go(document, paths); });
  if (changed && *changed) tell_held(lab);
}

// Posts the news to the shell instead of sending it from the caller's thread. The task holds the
// holding area weakly, so a pending post does not prolong its life and does nothing once it has
// gone. It also keeps `this`, so the `Edges` must outlive posted tasks.
void Edges::tell_held(const std::shared_ptr<file_transfer::state::Lab>& lab) {
  (void)app_.shell().post([this, held = std::weak_ptr(lab)] {
    if (auto open = held.lock()) file_transfer::held::changed(app_.shell(), *open, program_.root.lock().get());
  });
}

bool HoldingEdges::allowed() const {
  const auto& permissions = program_.permissions;
  return !permissions || permissions::is_enabled(*permissions, program_.root.lock().get(), "appData");
}

void HoldingEdges::run(std::move_only_function<void()> task) { app_.spawn(std::move(task)); }

bool HoldingEdges::running() const { return focus::on(program_.focus.get()); }

void make_phone(app::App& app, app::Program& program) {
  // Made first, since the phone and both transfers are constructed with it; the one object serves
  // as every edge argument below.
  program.phone_edges = std::make_unique<Edges>(app, program);
  Edges& edges = *program.phone_edges;
  program.phone = std::make_shared<phone::Phone>(app.clock(), app.shell(), edges, edges, edges, edges, edges, edges);
  // The transfers take the phone's waits, so the phone must exist before them; `set_transfers`
  // then closes the circle.
  program.phone_incoming = std::make_shared<phone::Incoming>(app.clock(), program.phone->waits(), app.shell(),
                                                             app.trash(), edges, edges, edges, edges);
  program.phone_outgoing =
      std::make_shared<phone::Outgoing>(app.clock(), program.phone->waits(), edges, edges, edges);
  program.phone->set_transfers(std::make_shared<phone::Joined>(program.phone_incoming, program.phone_outgoing));
  app.manage(program.phone_incoming);
  app.manage(program.phone);
  app.manage(program.phone_outgoing);
}

// Releases the program's shares in the reverse of the order they were made: the transfers, which
// were given the phone's waits, before the phone. The edges are left in place.
void end_with_app(app::Program& program) {
  program.phone_outgoing.reset();
  program.phone_incoming.reset();
  program.phone.reset();
}

Status setup_held_files(app::App& app, app::Program& program, std::uint32_t pet_size) {
  // Stored before `setup`, which is given a reference to it. If `setup` fails, the error returns
  // here and `held_files` is not set.
  program.holding_edges = std::make_unique<HoldingEdges>(app, program);
  auto lab = QUIMBLY_TRY(file_transfer::setup(app, app.shell(), app.pointer(), program.root.lock().get(), pet_size,
                                              staging_places(), *program.holding_edges));
  app.manage(lab);
  program.held_files = lab;
  // The folder and the referenced paths are read before the task starts, so the cleanup works on
  // copies and does not hold the holding area.
  app.spawn([staged = lab->staged_dir(), referenced = file_transfer::referenced_paths(lab->document())] {
    file_transfer::staging::cleanup_orphans(staged, referenced);
  });
  return ok();
}

void on_window_event(app::App& app, const app::Program& program, const platform::WindowEvent& event) {
  // A set `held_files` also means `holding_edges` is made, because `setup_held_files` stores the
  // edges first.
  if (!program.held_files) return;
  file_transfer::handle(event, app.shell(), program.held_files, *program.holding_edges, *program.holding_edges,
                        app.clock());
}

}  // namespace quimbly::phone_wiring
