// Files dropped on the pet by another program on a real X server: a small GTK program offers files by
// drag and drop, the user (XTest) drags them onto the pet window, and the pages hear "lab-drop" with
// their paths: a file from the temporary folder as a copy in the staging folder, a file from an
// ordinary folder as it is. A drop of 200 MiB is copied while the program's main loop goes on
// answering; the longest wait for an answer during the copy is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/temp_dir.h"
#include "testing/wait.h"

// Last: Xlib's macros (None, Status, Bool, ...) would hide the names of the headers above.
#include "platform/gtk/screen_helpers.h"
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace quimbly::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The events the program sends to the pet page, as the page's event stream gets them, each with the
// time it came.
class EventStream {
 public:
  EventStream(const fs::path& runtime, std::string_view label) {
    auto bridge = json::parse(read_file(runtime / "app.quimbly.desktop" / "bridge.json"));
    EXPECT_TRUE(bridge);
    if (!bridge) return;
    const int port = (*bridge)["port"].get<int>();
    const std::string path = "/ipc/events?window=" + std::string(label) + "&secret=" + (*bridge)["secret"].get<std::string>();
    thread_ = std::thread([this, port, path] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(std::chrono::milliseconds(500));
      while (!stop_) {
        client.Get(path, [this](const char* data, std::size_t length) {
          take(std::string_view(data, length));
          return !stop_.load();
        });
      }
    });
  }
  ~EventStream() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  struct Event {
    std::string name;
    json::Value payload;
    Clock::time_point at;
  };
  std::vector<Event> named(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& event : events_) {
      if (event.name == name) out.push_back(event);
    }
    return out;
  }

 private:
  void take(std::string_view text) {
    std::lock_guard lock(mutex_);
    pending_ += text;
    for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
      const std::string block = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      const auto name_at = block.find("event: ");
      const auto data_at = block.find("\ndata: ");
      if (name_at == std::string::npos || data_at == std::string::npos) continue;
      auto payload = json::parse(block.substr(data_at + 7));
      events_.push_back({block.substr(name_at + 7, data_at - name_at - 7), payload.value_or(json::Value()), Clock::now()});
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::string pending_;
  std::vector<Event> events_;
  std::thread thread_;
};

// The top-level window whose class name is `name`, or 0.
::Window window_named(::Display* x, std::string_view name) {
  ::Window root_return = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  ::Window found = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root_return, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(x, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    XClassHint hint{};
    if (XGetClassHint(x, children[i], &hint)) {
      if (hint.res_name != nullptr && std::string_view(hint.res_name) == name) found = children[i];
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  return found;
}

// The program on screen with another program offering `files` for dragging, and the pet page's events.
struct DropScene {
  void start(const std::vector<fs::path>& files) {
    ASSERT_NO_FATAL_FAILURE(on_screen.start());
    pet = wait_pet_drawn(on_screen.x, on_screen.pet, on_screen.runtime());
    events.emplace(on_screen.runtime(), "pet");
    std::vector<std::string> argv = {DRAG_SOURCE, "20", "20"};
    for (const auto& file : files) argv.push_back(file.string());
    source = spawn_with(argv, program_environment(on_screen.server, on_screen.home));
    ASSERT_GT(source, 0);
    eventually([&] { return (source_window = window_named(on_screen.x, "drag_source")) != 0; }, kStartBound);
    user = XOpenDisplay(on_screen.server.display().c_str());
    ASSERT_NE(user, nullptr);
  }
  ~DropScene() {
    if (user != nullptr) XCloseDisplay(user);
    if (source > 0) {
      ::kill(source, SIGTERM);
      ::waitpid(source, nullptr, 0);
    }
  }

  // The user drags from the source onto the middle of the pet and lets go once the pet page hears
  // that a drop there would land.
  void drag_onto_pet() {
    const Box from = box_of(on_screen.x, source_window);
    const int from_x = from.x + from.width / 2, from_y = from.y + from.height / 2;
    const int to_x = pet.x + pet.width / 2, to_y = pet.y + pet.height / 2;
    XTestFakeMotionEvent(user, -1, from_x, from_y, CurrentTime);
    XTestFakeButtonEvent(user, 1, True, CurrentTime);
    XSync(user, False);
    constexpr int kSteps = 30;
    for (int step = 1; step <= kSteps; ++step) {
      XTestFakeMotionEvent(user, -1, from_x + (to_x - from_x) * step / kSteps, from_y + (to_y - from_y) * step / kSteps,
                           CurrentTime);
      XSync(user, False);
    }
    // The drag protocol answers each move in turn: the pointer keeps moving a little over the pet until
    // the page has heard that a drop would land.
    int wiggle = 0;
    eventually([&] {
      XTestFakeMotionEvent(user, -1, to_x + (++wiggle % 2), to_y, CurrentTime);
      XSync(user, False);
      for (const auto& hover : events->named("lab-hover")) {
        if (hover.payload["active"] == true) return true;
      }
      return false;
    }, kStartBound);
    XTestFakeButtonEvent(user, 1, False, CurrentTime);
    XSync(user, False);
  }

  OnScreen on_screen;
  Box pet;
  std::optional<EventStream> events;
  pid_t source = -1;
  ::Window source_window = 0;
  ::Display* user = nullptr;
};

// A folder outside every temporary place the program stages drops from (the test's home lies in /tmp,
// and a fresh clone's build folder may too): under the user's own home folder, else the build folder.
// Empty when both lie in /tmp.
fs::path ordinary_folder(std::string_view name) {
  std::vector<fs::path> candidates;
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
    candidates.push_back(fs::path(user->pw_dir) / ".cache" / "quimbly-tests");
  }
  if (const char* build_dir = std::getenv("QUIMBLY_BUILD_DIR")) candidates.push_back(fs::path(build_dir) / "holding-files");
  for (const auto& base : candidates) {
    const std::string text = fs::weakly_canonical(base).string();
    if (text == "/tmp" || text.starts_with("/tmp/") || text.starts_with("/var/tmp/")) continue;
    fs::path folder = base / (std::string(name) + "-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    return folder;
  }
  return {};
}

TEST(HoldingOnScreenTest, FilesDroppedOnThePetArriveWithTheirPaths_CopiedFromTheTemporaryFolder) {
  TempDir temporary;  // in /tmp
  const fs::path in_tmp = temporary / "a.txt";
  write_file(in_tmp, "alpha");
  const fs::path folder = ordinary_folder("drop");
  if (folder.empty()) GTEST_SKIP() << "no folder outside /tmp to drop an ordinary file from";
  struct Remove {
    fs::path folder;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removing{folder};
  const fs::path ordinary = folder / "notes.txt";
  write_file(ordinary, "notes");

  DropScene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start({in_tmp, ordinary}));
  scene.drag_onto_pet();
  eventually([&] { return !scene.events->named("lab-drop").empty(); }, kStartBound);
  const json::Value drop = scene.events->named("lab-drop").front().payload;
  ASSERT_EQ(drop["paths"].size(), 2u) << drop;
  const fs::path copy = drop["paths"][0].get<std::string>();
  const fs::path staged = scene.on_screen.home.path() / ".cache" / "app.quimbly.desktop" / "file-transfer-staged";
  EXPECT_EQ(copy.parent_path().parent_path(), staged) << copy;
  EXPECT_EQ(copy.filename(), "a.txt");
  EXPECT_EQ(drop["paths"][1], ordinary.string());
  EXPECT_EQ(drop["blocked"], 0);
  // The drop's place, in points of the pet window: over the pet.
  EXPECT_GT(drop["x"].get<double>(), 0);
  EXPECT_GT(drop["y"].get<double>(), 0);
  // The held copy stays when the source goes.
  fs::remove(in_tmp);
  EXPECT_EQ(read_file(copy), "alpha");
  fs::remove_all(folder);
}

TEST(HoldingOnScreenTest, A200MiBDropIsCopiedWhileTheMainLoopGoesOn) {
  TempDir temporary;
  const fs::path large = temporary / "large.bin";
  {
    const std::string chunk(1 << 20, 'q');
    std::ofstream out(large, std::ios::binary);
    for (int i = 0; i < 200; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  ASSERT_EQ(fs::file_size(large), 209'715'200u);

  DropScene scene;
  ASSERT_NO_FATAL_FAILURE(scene.start({large}));
  // A page's calls are answered on the main loop, which also draws the pet: while the copy runs, the
  // test keeps calling and notes when each answer came.
  std::atomic<bool> done{false};
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> answers;  // asked, answered
  std::thread caller([&] {
    PageCalls calls(scene.on_screen.runtime(), "pet");
    while (!done) {
      const auto asked = Clock::now();
      calls.invoke("get_settings");
      std::lock_guard lock(mutex);
      answers.emplace_back(asked, Clock::now());
    }
  });
  scene.drag_onto_pet();
  eventually([&] { return !scene.events->named("lab-drop").empty(); }, kStartBound);
  done = true;
  caller.join();

  const auto receiving = scene.events->named("lab-receiving");
  const auto drop = scene.events->named("lab-drop").front();
  ASSERT_EQ(receiving.size(), 1u);
  EXPECT_EQ(receiving[0].payload["count"], 1);
  EXPECT_LE(receiving[0].at, drop.at);
  const fs::path copy = drop.payload["paths"][0].get<std::string>();
  EXPECT_EQ(fs::file_size(copy), 209'715'200u);
  // Answers came while the copy ran: the main loop was not held by it.
  std::size_t during = 0;
  Clock::duration longest{};
  for (const auto& [asked, answered] : answers) {
    if (answered < receiving[0].at || asked > drop.at) continue;
    ++during;
    longest = std::max(longest, answered - asked);
  }
  EXPECT_GT(during, 0u) << "no call was answered while the file was copied";
  std::cout << "copy of 200 MiB: " << std::chrono::duration_cast<std::chrono::milliseconds>(drop.at - receiving[0].at).count()
            << " ms; " << during << " calls answered meanwhile, the longest wait "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
  fs::remove(copy);
}

}  // namespace
}  // namespace quimbly::testing
