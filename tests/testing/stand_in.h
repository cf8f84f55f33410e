// Test support for the brain link: the stand-in brain's path and scenario, and a recorder of the
// supervisor's events that a test can wait on.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "brain/supervisor.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace quimbly::testing {

// The stand-in `companion-brain` of this build.
inline std::filesystem::path stand_in_brain() {
  const char* build = std::getenv("QUIMBLY_BUILD_DIR");
  return std::filesystem::path(build != nullptr ? build : ".") / "companion-brain";
}

// Sets the stand-in's scenario (and the file where it records every line it receives) for the
// children started while this object lives.
class Scenario {
 public:
  Scenario(const json::Value& steps_by_method, const std::filesystem::path& record) {
    ::setenv("COMPANION_BRAIN_SCENARIO", steps_by_method.dump().c_str(), 1);
    ::setenv("COMPANION_BRAIN_RECORD", record.c_str(), 1);
  }
  ~Scenario() {
    ::unsetenv("COMPANION_BRAIN_SCENARIO");
    ::unsetenv("COMPANION_BRAIN_RECORD");
  }
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;
};

// Every message the stand-in received, in order, from its record file: as `json::Value`s, or as
// `json::Record`s whose members stand in the order they were written. Only whole lines count: a long
// message (a picture) reaches the file in several writes, and what follows the last line end may be
// the start of one still being written.
template <typename Json = json::Value>
std::vector<Json> received_by_brain(const std::filesystem::path& record) {
  std::vector<Json> lines;
  if (!std::filesystem::exists(record)) return lines;
  std::string text = read_file(record);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (end > start) lines.push_back(Json::parse(text.substr(start, end - start)));
  }
  return lines;
}

// Records the supervisor's events in arrival order.
class EventLog {
 public:
  brain::Events callback() {
    return [this](const std::string& name, const json::Value& payload) {
      {
        std::lock_guard guard(mutex_);
        events_.emplace_back(name, payload);
      }
      changed_.notify_all();
    };
  }

  // The payloads of the first `count` events called `name`, once they have arrived. The wait is only a
  // guard against a hanging test (the tests' bound of real time), never part of what is checked.
  std::vector<json::Value> wait(const std::string& name, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    std::vector<json::Value> found;
    auto arrived = [&] {
      found.clear();
      for (const auto& [event, payload] : events_) {
        if (event == name) found.push_back(payload);
      }
      return found.size() >= count;
    };
    if (!changed_.wait_for(lock, kWaitBound, arrived)) {
      ADD_FAILURE() << "no " << count << " event(s) \"" << name << "\" arrived";
    }
    found.resize(count);  // nulls for what never came, so that callers can index without crashing
    return found;
  }

  std::vector<std::pair<std::string, json::Value>> all() {
    std::lock_guard guard(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

}  // namespace quimbly::testing
