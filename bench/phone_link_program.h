// The phone link as the phone benchmarks run it: on 127.0.0.1 at any free port, on the system clock,
// in a program of the benchmark's own that answers the link's edges as a quiet desktop would (the
// local network allowed, a fixed address and pet, nothing told, nothing held unless given).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "phone/edges.h"
#include "phone/link.h"
#include "platform/linux/system_clock.h"
#include "platform/page_channel.h"
#include "platform/trash.h"

namespace bench_phone {

class Program final : public quimbly::phone::CompanionFolder,
                      public quimbly::phone::Bubble,
                      public quimbly::phone::ActivePet,
                      public quimbly::phone::LocalNetwork,
                      public quimbly::phone::UserFolders,
                      public quimbly::phone::Tips,
                      public quimbly::phone::HeldFiles,
                      public quimbly::phone::Arrivals,
                      public quimbly::platform::PageChannel,
                      public quimbly::platform::Trash {
 public:
  // `dir`: the companion folder; `downloads`: the user's Downloads folder; `held`: the files held.
  explicit Program(std::filesystem::path dir, std::optional<std::filesystem::path> downloads = std::nullopt,
                   std::vector<std::string> held = {})
      : dir_(std::move(dir)), downloads_(std::move(downloads)), held_(std::move(held)) {}

  quimbly::Result<std::filesystem::path> companion_dir() const override { return dir_; }
  void open(const quimbly::json::Value&) override {}
  quimbly::Result<std::string> name() const override { return std::string("Pimsy"); }
  bool allowed() const override { return true; }
  std::optional<std::string> address() const override { return "192.168.1.5"; }
  std::optional<std::filesystem::path> downloads() const override { return downloads_; }
  quimbly::Status open_folder(const std::filesystem::path&) override { return quimbly::fail("no file manager"); }
  void phone_used() override {}
  std::vector<std::string> held_paths() const override { return held_; }
  void hold(const std::filesystem::path&, bool, const std::string&) override {}
  void let_go(const std::vector<std::string>&) override {}

  quimbly::Status emit_all(std::string_view, const quimbly::json::Record&) override { return quimbly::ok(); }
  quimbly::Status emit_to(std::string_view, std::string_view, const quimbly::json::Record&) override {
    return quimbly::ok();
  }
  quimbly::Status emit_position(std::string_view, std::string_view, double, double) override { return quimbly::ok(); }
  quimbly::platform::ListenerId listen(std::string_view,
                                       std::function<void(const quimbly::platform::PageEvent&)>) override {
    return 0;
  }
  void unlisten(quimbly::platform::ListenerId) override {}
  void set_command_handler(quimbly::platform::CommandHandler) override {}
  void set_file_handler(quimbly::platform::FileHandler) override {}
  quimbly::Status trash(const std::filesystem::path&) override { return quimbly::ok(); }

  quimbly::clock::Clock& clock() const { return quimbly::platform::linux_::system_clock(); }

 private:
  const std::filesystem::path dir_;
  const std::optional<std::filesystem::path> downloads_;
  const std::vector<std::string> held_;
};

// A link over `program`.
inline std::unique_ptr<quimbly::phone::Phone> link(Program& program) {
  return std::make_unique<quimbly::phone::Phone>(program.clock(), program, program, program, program, program, program,
                                                 program,
                                                 quimbly::phone::Listening{.bind_address = "127.0.0.1", .ports = {0}});
}

}  // namespace bench_phone
