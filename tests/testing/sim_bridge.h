// The bridge's parts from the in-process desktop session, as the program hands it the real ones.
#pragma once

#include "native/bridge.h"
#include "platform/sim/session.h"

namespace quimbly::testing {

inline native::BridgeParts bridge_parts(platform::sim::Session& session) {
  return {.applications = session.applications,
          .accessibility = session.accessibility,
          .clipboard = session.clipboard,
          .synthetic_keys = session.synthetic_keys,
          .pointer = session.pointer,
          .user_info = session.user_info};
}

}  // namespace quimbly::testing
