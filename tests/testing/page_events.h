// The events a shell sends to pages, recorded for a test by a page sink of the test's own.
//
// The shells keep none of the events they send (a program that runs for weeks must not grow with
// them), so a test that checks what reached the pages records them here. Make the log right after the
// shell, before anything sends: it sees only what is sent after it was made.
//
// Threads: the shell hands events to the sink on the emitting thread; every method may be called from
// any thread. The log may end before or after the shell: the sink holds the record, not the log.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/page_host.h"
#include "platform/sim/services.h"

namespace quimbly::testing {

class PageLog {
 public:
  explicit PageLog(platform::PageHost& shell) : record_(std::make_shared<Record>()) {
    shell.add_page_sink([record = record_](const platform::Emitted& sent) {
      std::lock_guard lock(record->mutex);
      record->sent.push_back(sent);
    });
  }

  // Every event sent since the log was made, in order.
  std::vector<platform::Emitted> all() const {
    std::lock_guard lock(record_->mutex);
    return record_->sent;
  }
  std::size_t size() const {
    std::lock_guard lock(record_->mutex);
    return record_->sent.size();
  }

 private:
  struct Record {
    mutable std::mutex mutex;
    std::vector<platform::Emitted> sent;
  };
  std::shared_ptr<Record> record_;
};

// The desktop in memory with a log of what its shell sent to pages since it was made.
struct SimDesktop : platform::sim::Desktop {
  explicit SimDesktop(platform::Folders folders) : platform::sim::Desktop(std::move(folders)) {}
  PageLog events{shell};
};

}  // namespace quimbly::testing
