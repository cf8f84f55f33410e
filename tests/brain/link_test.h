// A fixture for tests of the link to the brain: a supervisor of the stand-in brain playing a scenario,
// on the test clock, with what the stand-in received and what it notified at hand.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brain/supervisor.h"
#include "testing/stand_in.h"
#include "testing/temp_dir.h"

namespace quimbly::brain {

class LinkTest : public ::testing::Test {
 protected:
  // A supervisor of the stand-in playing `scenario`, on the test clock.
  Supervisor start(const json::Value& scenario, std::shared_ptr<Host> host = nullptr,
                   json::Value initialize = json::Value{{"apiKey", "sk-test"}}) {
    scenario_.emplace(scenario, record());
    return Supervisor::with_host(testing::stand_in_brain(), {}, std::move(initialize), logs(), events.callback(),
                                 std::move(host), clock);
  }

  std::filesystem::path record() const { return dir / "received.jsonl"; }
  std::filesystem::path logs() const { return dir / "logs"; }
  std::string log_text() const { return testing::read_file(logs() / "brain.log"); }

  // The messages the stand-in received whose "method" is `method`.
  std::vector<json::Value> received(const std::string& method) const {
    std::vector<json::Value> found;
    for (auto& line : testing::received_by_brain(record())) {
      if (line.value("method", "") == method) found.push_back(line);
    }
    return found;
  }

  testing::TempDir dir;
  clock::TestClock clock;
  testing::EventLog events;
  std::optional<testing::Scenario> scenario_;
};

}  // namespace quimbly::brain
