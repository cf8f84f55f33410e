#include "platform/x11/screen_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/x11/connection.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace quimbly::platform::x11 {
namespace {

// A display in pixels of the root window.
struct Monitor {
  std::uint32_t id = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

// The lowest bit set in `mask`, and how many bits from there are set.
std::pair<int, int> mask_shift(unsigned long mask) {
  if (mask == 0) return {0, 0};
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  int bits = 0;
  while (((mask >> (shift + bits)) & 1UL) != 0) ++bits;
  return {shift, bits};
}

std::uint8_t channel(unsigned long pixel, std::pair<int, int> at) {
  if (at.second == 0) return 0;
  const unsigned long value = (pixel >> at.first) & ((1UL << at.second) - 1);
  return static_cast<std::uint8_t>(at.second >= 8 ? value >> (at.second - 8) : value * 255 / ((1UL << at.second) - 1));
}

// The usual 24-bit colour in 32-bit pixels, least significant byte first: a frame's blue-green-red
// layout.
bool usual(const XImage& image) {
  return image.bits_per_pixel == 32 && image.byte_order == LSBFirst && image.red_mask == 0xff0000 &&
         image.green_mask == 0xff00 && image.blue_mask == 0xff && image.bytes_per_line % 4 == 0;
}

// A shared-memory segment the server writes captures into. A frame read into it holds it (and so keeps
// its pixels) until the frame goes; the capture then writes the next frame into it.
struct Segment {
  ~Segment() {
    if (address != nullptr) shmdt(address);
  }
  XShmSegmentInfo info{};
  char* address = nullptr;
  std::size_t capacity = 0;
};

// Segments kept attached for the next captures: one per display frozen at once, on most desktops.
constexpr std::size_t kKeptSegments = 4;

// `image` as RGBA, opaque.
image::Picture to_rgba(XImage& image) {
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  image::Picture picture{.width = width, .height = height, .rgba = {}};
  picture.rgba.resize(std::size_t{width} * height * 4);
  if (usual(image)) {
    return Frame(width, height, Frame::Layout::bgrx, static_cast<std::size_t>(image.bytes_per_line),
                 reinterpret_cast<const std::uint8_t*>(image.data), nullptr)
        .picture();
  }
  const auto red = mask_shift(image.red_mask);
  const auto green = mask_shift(image.green_mask);
  const auto blue = mask_shift(image.blue_mask);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned long pixel = XGetPixel(&image, static_cast<int>(x), static_cast<int>(y));
      std::uint8_t* to = picture.pixel(x, y);
      to[0] = channel(pixel, red);
      to[1] = channel(pixel, green);
      to[2] = channel(pixel, blue);
      to[3] = 255;
    }
  }
  return picture;
}

}  // namespace

struct X11ScreenCapture::Impl {
  ~Impl() {
    drop_segments();
    if (display != nullptr) {
      release_display(display);
      XCloseDisplay(display);
    }
  }

  std::vector<Monitor> monitors() const {
    std::vector<Monitor> found;
    const Window root = DefaultRootWindow(display);
    int event_base = 0;
    int error_base = 0;
    if (XRRQueryExtension(display, &event_base, &error_base)) {
      int count = 0;
      XRRMonitorInfo* listed = XRRGetMonitors(display, root, True, &count);
      for (int i = 0; listed != nullptr && i < count; ++i) {
        const XRRMonitorInfo& monitor = listed[i];
        if (monitor.width <= 0 || monitor.height <= 0) continue;
        Monitor entry{.id = static_cast<std::uint32_t>(monitor.name),
                      .x = monitor.x,
                      .y = monitor.y,
                      .width = static_cast<unsigned>(monitor.width),
                      .height = static_cast<unsigned>(monitor.height)};
        if (monitor.primary) {
          found.insert(found.begin(), entry);
        } else {
          found.push_back(entry);
        }
      }
      if (listed != nullptr) XRRFreeMonitors(listed);
    }
    if (found.empty()) {
      const int screen = DefaultScreen(display);
      found.push_back({.id = 0,
                       .x = 0,
                       .y = 0,
                       .width = static_cast<unsigned>(DisplayWidth(display, screen)),
                       .height = static_cast<unsigned>(DisplayHeight(display, screen))});
    }
    return found;
  }

  Result<Monitor> monitor(std::uint32_t id) const {
    for (const auto& each : monitors()) {
      if (each.id == id) return each;
    }
    return fail("no display {}", id);
  }

  CaptureDisplay in_points(const Monitor& monitor) const {
    auto points = [this](double pixels) { return pixels / scale; };
    return {.id = monitor.id,
            .x = static_cast<std::int32_t>(std::lround(points(monitor.x))),
            .y = static_cast<std::int32_t>(std::lround(points(monitor.y))),
            .width = static_cast<std::uint32_t>(std::lround(points(monitor.width))),
            .height = static_cast<std::uint32_t>(std::lround(points(monitor.height))),
            .scale = scale};
  }

  void detach(Segment& segment) const {
    XShmDetach(display, &segment.info);
    XSync(display, False);
  }

  // A new segment of `bytes` attached to the server, or null when it cannot be had.
  std::shared_ptr<Segment> attach(std::size_t bytes) const {
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* address = shmat(id, nullptr, 0);
    // Removed once both sides let go of it, so no segment outlives the program.
    shmctl(id, IPC_RMID, nullptr);
    if (address == reinterpret_cast<void*>(-1)) return nullptr;
    auto segment = std::make_shared<Segment>();
    segment->address = static_cast<char*>(address);
    segment->capacity = bytes;
    segment->info.shmid = id;
    segment->info.shmaddr = segment->address;
    segment->info.readOnly = False;
    if (!XShmAttach(display, &segment->info)) return nullptr;
    XSync(display, False);
    return segment;
  }

  // A segment of at least `bytes` no frame holds: a kept one, else a new one, kept while fewer than
  // `kKeptSegments` are. `kept` says whether it stays attached after the read.
  std::shared_ptr<Segment> segment_for(std::size_t bytes, bool& kept) const {
    kept = true;
    for (auto& segment : segments) {
      // Frames are made only under the lock held here, so a count of one cannot grow meanwhile.
      if (segment.use_count() != 1) continue;
      if (segment->capacity >= bytes) return segment;
      detach(*segment);
      segment = attach(bytes);
      if (segment == nullptr) std::erase(segments, nullptr);
      return segment;
    }
    auto fresh = attach(bytes);
    if (fresh != nullptr && segments.size() < kKeptSegments) {
      segments.push_back(fresh);
    } else {
      kept = false;
    }
    return fresh;
  }

  // Display pixels read through a shared segment, or nothing when the server refuses it.
  std::optional<Frame> read_shared(int x, int y, unsigned width, unsigned height) const {
    const int screen = DefaultScreen(display);
    bool kept = true;
    std::shared_ptr<Segment> segment;
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)),
                                    ZPixmap, nullptr, nullptr, width, height);
    if (image == nullptr) return std::nullopt;
    std::optional<Frame> frame;
    const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * height;
    if (usual(*image) && (segment = segment_for(bytes, kept)) != nullptr) {
      image->data = segment->address;
      image->obdata = reinterpret_cast<char*>(&segment->info);
      if (XShmGetImage(display, DefaultRootWindow(display), image, x, y, AllPlanes)) {
        const auto* pixels = reinterpret_cast<const std::uint8_t*>(segment->address);
        frame = Frame(width, height, Frame::Layout::bgrx, static_cast<std::size_t>(image->bytes_per_line), pixels, segment);
      }
      if (!kept) detach(*segment);
    }
    image->data = nullptr;
    XDestroyImage(image);
    return frame;
  }

  // A plain read converted pixel by pixel: the server gives no shared memory or unusual pixels.
  Result<image::Picture> read_plain(int x, int y, unsigned width, unsigned height) const {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return fail("the X server gave no pixels");
    image::Picture picture = to_rgba(*image);
    XDestroyImage(image);
    last = Reading::plain;
    return picture;
  }

  Result<Frame> read(int x, int y, unsigned width, unsigned height) const {
    if (shared && !refused) {
      if (auto frame = read_shared(x, y, width, height)) {
        last = Reading::shared_memory;
        return std::move(*frame);
      }
      // A server that cannot reach this process's memory (another machine, another namespace) refuses
      // the segment every time, and unusual pixels stay unusual: plain reads from now on.
      refused = true;
      drop_segments();
    }
    image::Picture picture = QUIMBLY_TRY(read_plain(x, y, width, height));
    return Frame(std::move(picture));
  }

  // The server lets go of every kept segment; frames that hold one keep its pixels.
  void drop_segments() const {
    for (auto& segment : segments) detach(*segment);
    segments.clear();
  }

  mutable std::mutex mutex;
  ::Display* display = nullptr;
  double scale = 1.0;
  bool shared = false;
  mutable bool refused = false;
  mutable std::vector<std::shared_ptr<Segment>> segments;
  mutable Reading last = Reading::plain;
};

X11ScreenCapture::X11ScreenCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenCapture::~X11ScreenCapture() = default;

Result<std::unique_ptr<X11ScreenCapture>> X11ScreenCapture::open(const std::string& display_name, double scale) {
  auto impl = std::make_unique<Impl>();
  const char* name = display_name.empty() ? nullptr : display_name.c_str();
  impl->display = XOpenDisplay(name);
  if (impl->display == nullptr) return fail("cannot open the X display {}", XDisplayName(name));
  adopt_display(impl->display);
  impl->scale = std::isfinite(scale) && scale >= 1 ? scale : 1.0;
  impl->shared = XShmQueryExtension(impl->display);
  return std::unique_ptr<X11ScreenCapture>(new X11ScreenCapture(std::move(impl)));
}

Result<std::vector<CaptureDisplay>> X11ScreenCapture::displays() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<CaptureDisplay> listed;
  for (const auto& monitor : impl_->monitors()) listed.push_back(impl_->in_points(monitor));
  return listed;
}

Result<CaptureDisplay> X11ScreenCapture::display(std::uint32_t id) const {
  std::lock_guard lock(impl_->mutex);
  const Monitor monitor = QUIMBLY_TRY(impl_->monitor(id));
  return impl_->in_points(monitor);
}

Result<Frame> X11ScreenCapture::capture(std::uint32_t id) const {
  std::lock_guard lock(impl_->mutex);
  const Monitor monitor = QUIMBLY_TRY(impl_->monitor(id));
  return impl_->read(monitor.x, monitor.y, monitor.width, monitor.height);
}

Result<image::Picture> X11ScreenCapture::capture(std::uint32_t id, PixelRect rect) const {
  std::lock_guard lock(impl_->mutex);
  const Monitor monitor = QUIMBLY_TRY(impl_->monitor(id));
  if (rect.x >= monitor.width || rect.y >= monitor.height || rect.width == 0 || rect.height == 0) {
    return fail("empty rectangle");
  }
  const unsigned width = std::min<unsigned>(rect.width, monitor.width - rect.x);
  const unsigned height = std::min<unsigned>(rect.height, monitor.height - rect.y);
  const int x = monitor.x + static_cast<int>(rect.x);
  const int y = monitor.y + static_cast<int>(rect.y);
  const Frame frame = QUIMBLY_TRY(impl_->read(x, y, width, height));
  return frame.picture();
}

X11ScreenCapture::Reading X11ScreenCapture::reading() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last;
}

}  // namespace quimbly::platform::x11
