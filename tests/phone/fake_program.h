// The program around the phone link as the tests play it: each of the link's edges (phone/edges.h) and
// the platform's pages and trash answer through a function the test sets; an edge left unset answers as
// a program without it would (no network, no pet, no Downloads folder, no file manager, nothing held,
// the local network allowed) and an unset recorder drops what it is told.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "phone/edges.h"
#include "phone/link.h"
#include "phone/rules.h"
#include "phone/server.h"
#include "platform/page_channel.h"
#include "platform/trash.h"

namespace quimbly::phone::testing_program {

// What the test sets.
struct Answers {
  std::function<Result<std::filesystem::path>()> companion_dir;
  // "phone-changed" with the link's status.
  std::function<void(const json::Value& status)> changed;
  std::function<void(const json::Value& payload)> bubble;
  std::function<bool()> allowed;
  std::function<std::optional<std::string>()> lan_address;
  std::function<Result<std::string>()> pet_name;
  std::function<void()> used;
  std::function<std::optional<std::filesystem::path>()> downloads;
  std::function<Status(const std::filesystem::path&)> open_folder;
  std::function<std::vector<std::string>()> held_paths;
  // What the link hands the holding area: an arrival (path, text, offer); a discard.
  std::function<void(const std::filesystem::path&, bool, const std::string&)> hold;
  std::function<void(const std::vector<std::string>&)> let_go;
  // Any other event to the pet window; to every window.
  std::function<void(std::string_view event, const json::Record& payload)> to_pet;
  std::function<void(std::string_view event, const json::Record& payload)> to_all;
  std::function<Status(const std::filesystem::path&)> trash;
  std::string bind_address = "0.0.0.0";
  std::vector<std::uint16_t> ports = default_ports();
  LocalRule is_local = rules::local;
};

class FakeProgram final : public CompanionFolder,
                          public Bubble,
                          public ActivePet,
                          public LocalNetwork,
                          public UserFolders,
                          public Tips,
                          public HeldFiles,
                          public Arrivals,
                          public platform::PageChannel,
                          public platform::Trash {
 public:
  explicit FakeProgram(Answers answers) : answers_(std::move(answers)) {}

  Result<std::filesystem::path> companion_dir() const override {
    return answers_.companion_dir ? answers_.companion_dir() : Result<std::filesystem::path>(fail("no companion"));
  }
  void open(const json::Value& payload) override {
    if (answers_.bubble) answers_.bubble(payload);
  }
  Result<std::string> name() const override {
    return answers_.pet_name ? answers_.pet_name() : Result<std::string>(fail(""));
  }
  bool allowed() const override { return !answers_.allowed || answers_.allowed(); }
  std::optional<std::string> address() const override {
    return answers_.lan_address ? answers_.lan_address() : std::nullopt;
  }
  std::optional<std::filesystem::path> downloads() const override {
    return answers_.downloads ? answers_.downloads() : std::nullopt;
  }
  Status open_folder(const std::filesystem::path& folder) override {
    return answers_.open_folder ? answers_.open_folder(folder) : Status(fail("no file manager"));
  }
  void phone_used() override {
    if (answers_.used) answers_.used();
  }
  std::vector<std::string> held_paths() const override {
    return answers_.held_paths ? answers_.held_paths() : std::vector<std::string>();
  }

  void hold(const std::filesystem::path& path, bool is_text, const std::string& offer) override {
    if (answers_.hold) answers_.hold(path, is_text, offer);
  }
  void let_go(const std::vector<std::string>& paths) override {
    if (answers_.let_go) answers_.let_go(paths);
  }

  Status emit_all(std::string_view event, const json::Record& payload) override {
    if (event == kChangedEvent) {
      if (answers_.changed) answers_.changed(json::Value::parse(payload.dump()));
    } else if (answers_.to_all) {
      answers_.to_all(event, payload);
    }
    return ok();
  }
  Status emit_to(std::string_view label, std::string_view event, const json::Record& payload) override {
    if (label == "pet" && answers_.to_pet) answers_.to_pet(event, payload);
    return ok();
  }
  Status emit_position(std::string_view, std::string_view, double, double) override { return ok(); }
  platform::ListenerId listen(std::string_view, std::function<void(const platform::PageEvent&)>) override { return 0; }
  void unlisten(platform::ListenerId) override {}
  void set_command_handler(platform::CommandHandler) override {}
  void set_file_handler(platform::FileHandler) override {}

  Status trash(const std::filesystem::path& path) override {
    return answers_.trash ? answers_.trash(path) : Status(fail("no trash"));
  }

  const Answers& answers() const { return answers_; }

 private:
  const Answers answers_;
};

// The link over `program`, listening as its answers say.
inline std::unique_ptr<Phone> make_phone(clock::Clock& clock, FakeProgram& program) {
  const Answers& answers = program.answers();
  return std::make_unique<Phone>(clock, program, program, program, program, program, program, program,
                                 Listening{.bind_address = answers.bind_address,
                                           .ports = answers.ports,
                                           .is_local = answers.is_local});
}

// The fake programs of a test, each kept until the test ends, so that it outlives what is made over it.
class Programs {
 public:
  FakeProgram& make(Answers answers) { return *kept_.emplace_back(std::make_unique<FakeProgram>(std::move(answers))); }
  // A link over a new fake program with `answers`.
  std::unique_ptr<Phone> phone(clock::Clock& clock, Answers answers) { return make_phone(clock, make(std::move(answers))); }

 private:
  std::deque<std::unique_ptr<FakeProgram>> kept_;
};

}  // namespace quimbly::phone::testing_program
