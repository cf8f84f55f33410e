// A whole desktop session in memory, the one object tests script: each part of it, one per concern,
// is a member a test reaches by name and hands to the code under test (which takes only the parts it
// uses). The parts are wired as on a real desktop: accessibility sees the applications' focused
// elements, and the copy and paste keys move the frontmost application's selection to the clipboard
// and the clipboard's text into it.
#pragma once

#include "platform/sim/accessibility.h"
#include "platform/sim/applications.h"
#include "platform/sim/clipboard.h"
#include "platform/sim/pointer.h"
#include "platform/sim/synthetic_keys.h"
#include "platform/sim/user_info.h"

namespace quimbly::platform::sim {

struct Session {
  explicit Session(Pid own_pid = 4242) : applications(own_pid) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Applications applications;
  Accessibility accessibility{applications};
  Clipboard clipboard;
  SyntheticKeys synthetic_keys{applications, clipboard};
  PointerSource pointer;
  UserInfo user_info;
};

}  // namespace quimbly::platform::sim
