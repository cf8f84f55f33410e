// Files dragged out of one of the program's windows into another application (a file manager, a mail,
// an editor): the drag source, the counterpart of the windows' drop target (`accept_file_drops`).
//
// A drag offers its files as a list of `file://` URIs ("text/uri-list"), for copying only; the picture
// under the pointer is an image file, and it does not slide back when the drag is given up. The desktop
// tells once how the drag ended.
//
// Threads: `start_file_drag` is called on the main thread only (a drag begins from the user's press,
// which the event loop holds); the end is reported on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/geometry.h"

namespace quimbly::platform {

struct FileDrag {
  std::vector<std::string> paths;  // absolute paths of the files offered
  std::string image;               // a PNG file: the picture under the pointer
  bool operator==(const FileDrag&) const = default;
};

// How a drag ended.
struct FileDragEnd {
  bool cancelled = false;       // given up, refused by the target, or dropped where nothing takes files
  PhysicalPosition position;    // where the pointer was, in physical pixels of the desktop
};

class FileDrags {
 public:
  virtual ~FileDrags() = default;

  // Starts dragging `drag`'s files out of window `label` while the primary button is held. `ended` is
  // called exactly once, on the main thread, when the drag ends, unless this fails (then never).
  // Errors: "no window `<label>`"; "file drags start on the main thread"; the desktop's own text when it
  // cannot begin a drag.
  virtual Status start_file_drag(std::string_view label, const FileDrag& drag,
                                 std::function<void(const FileDragEnd&)> ended) = 0;
};

}  // namespace quimbly::platform
