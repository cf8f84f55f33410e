// What a caller of the brain is handed: the running brain's client, the brain program (a one-shot brain
// is the same program) and the host API, whose chat tokens a call leases (`Host::lease`). The
// companion's running state provides it; a caller needs nothing else of the companion.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "brain/supervisor.h"
#include "host/host.h"

namespace quimbly::host {

class BrainCalls {
 public:
  virtual ~BrainCalls() = default;
  // A copy of the running brain's client, or "disabled" when no brain runs.
  virtual Result<brain::Client> client() const = 0;
  // The brain program. Errors: the system's text when its folder cannot be found, "companion-brain: no
  // program" when none is set.
  virtual Result<std::filesystem::path> brain_program() const = 0;
  // The host API that answers the brain.
  virtual const std::shared_ptr<Host>& host() const = 0;
};

}  // namespace quimbly::host
