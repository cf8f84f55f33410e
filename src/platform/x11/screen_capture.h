// The screen's pixels over X11: the displays are the RandR monitors of the default screen (the primary
// one first; the whole screen as display 0 where RandR lists none), their pixels read from the root
// window through a shared-memory segment where the server offers MIT-SHM, else with XGetImage.
//
// A whole display's frame stays in the segment the server wrote it into, in the server's layout, until
// the frame goes; a few segments are kept attached and reused by later captures, so that a capture
// costs what the server's copy costs. Unusual pixel layouts are read plainly and converted at once.
//
// A display's id is the atom of its monitor's name ("DP-1"), which stays while it is connected. X11
// has one scale for the whole screen: the one given at `open` (the toolkit's), by which pixels are
// divided into points.
//
// One X connection of its own; every call takes its lock, so calls from several threads run one at a
// time.
#pragma once

#include <memory>
#include <string>

#include "platform/screen_capture.h"

namespace quimbly::platform::x11 {

class X11ScreenCapture final : public platform::ScreenCapture {
 public:
  // How the pixels are read.
  enum class Reading { shared_memory, plain };

  // Opens display `display_name` (empty: $DISPLAY). `scale` is pixels per point (≥ 1). Error: the
  // display cannot be opened.
  static Result<std::unique_ptr<X11ScreenCapture>> open(const std::string& display_name, double scale = 1.0);
  ~X11ScreenCapture() override;
  X11ScreenCapture(const X11ScreenCapture&) = delete;
  X11ScreenCapture& operator=(const X11ScreenCapture&) = delete;

  Result<std::vector<CaptureDisplay>> displays() const override;
  Result<CaptureDisplay> display(std::uint32_t id) const override;
  Result<Frame> capture(std::uint32_t id) const override;
  Result<image::Picture> capture(std::uint32_t id, PixelRect rect) const override;

  // How the last capture read its pixels (shared memory falls back to plain reads for good when the
  // server refuses the segment).
  Reading reading() const;

 private:
  struct Impl;
  explicit X11ScreenCapture(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quimbly::platform::x11
