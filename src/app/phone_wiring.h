// The phone link and the holding area wired to the program: the program's side of the link's edges
// (phone/edges.h) and of the pointer tracker's focus timer, the link made with its two halves at start,
// the holding area opened by its set-up step, and its window-event hook.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/program.h"
#include "core/app.h"
#include "file_transfer/drops.h"
#include "file_transfer/lab.h"
#include "file_transfer/staging.h"
#include "file_transfer/tracker.h"
#include "phone/edges.h"
#include "platform/windows.h"

namespace quimbly::phone_wiring {

// What the link asks of the rest of the program, answered from its real objects: the companion, the
// chat's bubble and tips, the settings' active pet and "localNetwork" switch, the machine's network and
// Downloads folder, the file manager, the held files (which also hold what arrives). Those made later than the link are looked for at
// each call: until they exist the answers are the link's own "not yet" (no companion folder, no pet,
// nothing held), as before they were made.
class Edges final : public phone::CompanionFolder,
                    public phone::Bubble,
                    public phone::ActivePet,
                    public phone::LocalNetwork,
                    public phone::UserFolders,
                    public phone::Tips,
                    public phone::HeldFiles,
                    public phone::Arrivals {
 public:
  Edges(app::App& app, const app::Program& program) : app_(app), program_(program) {}

  Result<std::filesystem::path> companion_dir() const override;
  void open(const json::Value& payload) override;
  Result<std::string> name() const override;
  bool allowed() const override;
  std::optional<std::string> address() const override;
  std::optional<std::filesystem::path> downloads() const override;
  Status open_folder(const std::filesystem::path& folder) override;
  void phone_used() override;
  std::vector<std::string> held_paths() const override;
  // Changed on the calling thread (an upload's); the pet window refitted and its page told on the event
  // loop. Nothing is held before the holding area is open.
  void hold(const std::filesystem::path& path, bool is_text, const std::string& offer) override;
  void let_go(const std::vector<std::string>& paths) override;

 private:
  // Tells the pet window and page of a change saved in the held files, on the event loop.
  void tell_held(const std::shared_ptr<file_transfer::state::Lab>& lab);

  app::App& app_;
  const app::Program& program_;
};

// What the holding area asks of the rest of the program: the "appData" switch and the worker pool for
// its drops, the focus timer for its pointer tracker.
class HoldingEdges final : public file_transfer::AppDataSwitch,
                           public file_transfer::Elsewhere,
                           public file_transfer::tracker::FocusTimer {
 public:
  HoldingEdges(app::App& app, const app::Program& program) : app_(app), program_(program) {}

  bool allowed() const override;
  void run(std::move_only_function<void()> task) override;
  bool running() const override;

 private:
  app::App& app_;
  const app::Program& program_;
};

// Makes the link, its incoming and outgoing halves and their edges as `program`'s members, and
// registers the three for the commands (in that order: the incoming half, the link, the outgoing half).
void make_phone(app::App& app, app::Program& program);

// Lets the program's link go, so that it ends with the App, whose threads and state its edges use. (The
// held files stay: the link's workers may still read them until the App has joined its workers.)
void end_with_app(app::Program& program);

// Opens the holding area as `program`'s held files (`file_transfer::setup` with the App's threads, shell
// and pointer, the program's side of its edges, and the places where dropped files lie in temporary
// folders, from the environment), registers it for the commands and clears the staging folder's orphans
// on the worker pool, away from the first frame. Errors: the set-up's; they stop start-up.
Status setup_held_files(app::App& app, app::Program& program, std::uint32_t pet_size);

// The window-event hook: the drops on the pet window (file_transfer/drops.h) once the held files exist.
void on_window_event(app::App& app, const app::Program& program, const platform::WindowEvent& event);

}  // namespace quimbly::phone_wiring
