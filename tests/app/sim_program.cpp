/*
 * Runs a whole program on its own thread over a simulated desktop. Both start and
 * start_and_wait_ready lead to start_with_program, whose thread hands the result of run to status
 * through a promise. The public fields are read on that thread, so they must be set before
 * starting. An object serves a single start, because the promise can be fulfilled only once.
 */
#include "app/sim_program.h"
#include "testing/page_call.h"
#include "testing/page_events.h"

namespace quimbly::testing {

platform::Folders folders_in(const TempDir& dir) { return {dir / "data", dir / "cache", std::nullopt, dir / "bin"}; }

SimProgram::SimProgram(platform::Folders folders, std::vector<std::string> args)
    : desktop_(std::move(folders)), args_(std::move(args)) {}

SimProgram::~SimProgram() {
  // Asking for the exit must precede the join, which would otherwise wait for a program that was
  // never told to end.
  desktop_.shell.exit(0);
  if (thread_.joinable()) thread_.join();
}

void SimProgram::start(std::function<void(app::App&)> on_ready, std::function<void(int)> bound_exit) {
  start_with_program(
      [on_ready](app::App& app, app::Program&) {
        if (on_ready) on_ready(app);
      },
      std::move(bound_exit));
}

void SimProgram::start_with_program(std::function<void(app::App&, app::Program&)> on_ready,
                                    std::function<void(int)> bound_exit) {
  thread_ = Thread([this, on_ready, bound_exit] {
    app_runtime::Options options{args_, desktop_.services(), clock_, err_, {}, on_ready, bound_exit};
    options.brain_program = brain_program;
    options.keychain = keychain;
    options.wait_for_first_frame = wait_for_first_frame;
    status_.set_value(app_runtime::run(options));
  });
}

void SimProgram::start_and_wait_ready() {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto ready = std::make_shared<std::promise<void>>();
  std::future<void> started = ready->get_future();
  start([ready](app::App&) { ready->set_value(); });
  wait(started);
}

void SimProgram::wait_brain_ready(std::source_location where) {
  eventually([&] {
    // Searches the whole log, so a "ready" sent before this call counts too.
    for (const auto& sent : desktop_.events.all()) {
      if (sent.event == "brain-event" && sent.payload.value("method", "") == "ready") return true;
    }
    return false;
  }, std::chrono::seconds(30), [] { return std::string("the brain never said it was ready"); }, where);
}

int SimProgram::status() {
  // Cached because get_future throws when called a second time.
  if (!status_value_) status_value_ = get(status_.get_future());
  if (thread_.joinable()) thread_.join();
  return *status_value_;
}

Result<json::Record> SimProgram::call(std::string label, std::string command, json::Value args) {
  return page_call(desktop_.shell, std::move(label), std::move(command), std::move(args));
}

}  // namespace quimbly::testing
