// The screen of a desktop in memory: displays and the pictures they show, set by tests, which can also
// make a display's capture fail or count the captures taken.
//
// Thread-safe: every method locks.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/screen_capture.h"

namespace quimbly::platform::sim {

class ScreenCapture final : public platform::ScreenCapture {
 public:
  // One display of 1920 × 1080 points at scale 1, id 1, showing a picture whose every pixel tells its
  // place (`pattern`).
  ScreenCapture();

  // ---- platform::ScreenCapture ----
  Result<std::vector<CaptureDisplay>> displays() const override;
  Result<CaptureDisplay> display(std::uint32_t id) const override;
  Result<Frame> capture(std::uint32_t id) const override;
  Result<image::Picture> capture(std::uint32_t id, PixelRect rect) const override;

  // ---- What tests script ----

  // The displays; each shows `pattern` at its pixel size unless a picture is set for it.
  void set_displays(std::vector<CaptureDisplay> displays);
  void set_picture(std::uint32_t id, image::Picture picture);
  // Listing the displays fails with "displays unavailable" while `failing`.
  void fail_listing(bool failing);
  // Reading display `id` (its geometry, `failing_geometry`) or its pixels fails with "capture failed".
  void fail_capture(std::uint32_t id, bool failing);
  void fail_geometry(std::uint32_t id, bool failing);
  // How many captures (whole or part) were taken so far.
  std::size_t captures() const;

  // A picture of `width` × `height` whose pixel (x, y) is (x mod 256, y mod 256, (x / 256 + y / 256 × 16)
  // mod 256, 255): every pixel of a crop tells where it came from.
  static image::Picture pattern(std::uint32_t width, std::uint32_t height);

 private:
  image::Picture picture_locked(const CaptureDisplay& display) const;

  mutable std::mutex mutex_;
  std::vector<CaptureDisplay> displays_;
  std::map<std::uint32_t, image::Picture> pictures_;
  bool listing_fails_ = false;
  std::set<std::uint32_t> capture_fails_;
  std::set<std::uint32_t> geometry_fails_;
  mutable std::size_t captures_ = 0;
};

}  // namespace quimbly::platform::sim
