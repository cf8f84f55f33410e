#include "platform/x11/x11_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/x11/accessibility.h"
#include "platform/thread_name.h"

namespace quimbly::platform::x11 {

namespace {

// How long a query waits for another program's answer (a selection transfer, or the next chunk of an
// incremental one) or for the event thread.
constexpr std::chrono::milliseconds kAnswerWait{1000};
// The longest a whole incremental transfer may take, whichever way it goes: an owner that sends a
// chunk now and then forever does not hold a query, and a reader that stops taking chunks is dropped.
constexpr std::chrono::milliseconds kTransferWait{10000};

// The selection targets that describe the transfer, not the content: never snapshotted or restored.
const std::set<std::string, std::less<>> kProtocolTargets = {
    "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"};

constexpr std::string_view kUtf8String = "UTF8_STRING";

// X errors on this session's connections (a window that went away between two requests) are answered
// by the failing request's result; errors on other connections go to the handler installed before.
std::mutex g_error_mutex;
std::set<Display*> g_own_displays;
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;

int on_x_error(Display* display, XErrorEvent* error) {
  {
    std::lock_guard lock(g_error_mutex);
    if (g_own_displays.contains(display)) return 0;
  }
  return g_previous_handler != nullptr ? g_previous_handler(display, error) : 0;
}

void adopt_display(Display* display) {
  std::lock_guard lock(g_error_mutex);
  if (!g_handler_installed) {
    g_previous_handler = XSetErrorHandler(&on_x_error);
    g_handler_installed = true;
  }
  g_own_displays.insert(display);
}

void release_display(Display* display) {
  std::lock_guard lock(g_error_mutex);
  g_own_displays.erase(display);
}

Atom atom(Display* display, std::string_view name) {
  return XInternAtom(display, std::string(name).c_str(), False);
}

std::string atom_name(Display* display, Atom value) {
  char* name = XGetAtomName(display, value);
  if (name == nullptr) return {};
  std::string copy(name);
  XFree(name);
  return copy;
}

// A window property's items as longs (format 32) or bytes (format 8); none when absent or unreadable.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;          // format 8
  std::vector<long> numbers;  // format 32 (and 16)
};

std::optional<Property> read_property(Display* display, Window window, Atom name, bool remove) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, LONG_MAX / 4, remove ? True : False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  if (type == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  Property property{.type = type, .format = format};
  if (data != nullptr) {
    if (format == 8) {
      property.bytes.assign(reinterpret_cast<const char*>(data), count);
    } else if (format == 16) {
      const auto* shorts = reinterpret_cast<const short*>(data);
      property.numbers.assign(shorts, shorts + count);
    } else if (format == 32) {
      const auto* longs = reinterpret_cast<const long*>(data);
      property.numbers.assign(longs, longs + count);
    }
    XFree(data);
  }
  return property;
}

std::optional<Window> window_property(Display* display, Window window, Atom name) {
  auto property = read_property(display, window, name, false);
  if (!property || property->format != 32 || property->numbers.empty() || property->numbers[0] == 0) {
    return std::nullopt;
  }
  return static_cast<Window>(property->numbers[0]);
}

// The application of a top-level window: its process and its stable name.
std::optional<Application> application_of(Display* display, Window window) {
  auto pid = read_property(display, window, atom(display, "_NET_WM_PID"), false);
  if (!pid || pid->format != 32 || pid->numbers.empty() || pid->numbers[0] <= 0) return std::nullopt;
  Application application{.pid = pid->numbers[0]};
  if (auto id = read_property(display, window, atom(display, "_GTK_APPLICATION_ID"), false);
      id && id->format == 8 && !id->bytes.empty()) {
    application.id = id->bytes;
  } else if (auto type = read_property(display, window, XA_WM_CLASS, false); type && type->format == 8) {
    // "instance\0Class\0": the class names the program.
    const std::string& bytes = type->bytes;
    const auto first_end = bytes.find('\0');
    if (first_end != std::string::npos) {
      std::string class_name = bytes.substr(first_end + 1);
      if (const auto end = class_name.find('\0'); end != std::string::npos) class_name.resize(end);
      application.id = class_name;
    }
    if (application.id.empty()) application.id = bytes.substr(0, first_end);
  }
  return application;
}

std::optional<Application> frontmost_on(Display* display) {
  const Window root = DefaultRootWindow(display);
  auto active = window_property(display, root, atom(display, "_NET_ACTIVE_WINDOW"));
  if (!active) return std::nullopt;
  return application_of(display, *active);
}

std::vector<Window> client_windows(Display* display) {
  auto list = read_property(display, DefaultRootWindow(display), atom(display, "_NET_CLIENT_LIST"), false);
  std::vector<Window> windows;
  if (!list || list->format != 32) return windows;
  for (long value : list->numbers) windows.push_back(static_cast<Window>(value));
  return windows;
}

std::optional<Window> window_of(Display* display, Pid pid) {
  for (Window window : client_windows(display)) {
    auto application = application_of(display, window);
    if (application && application->pid == pid) return window;
  }
  return std::nullopt;
}

// Waits until an event of `type` for `window` (and, when given, that `wanted` accepts) is queued on
// `display`, up to `bound`. Events of the type that `wanted` refuses are dropped.
bool wait_for_event(Display* display, Window window, int type, XEvent& event, std::chrono::milliseconds bound,
                    const std::function<bool(const XEvent&)>& wanted = {}) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  XFlush(display);
  while (true) {
    while (XCheckTypedWindowEvent(display, window, type, &event)) {
      if (!wanted || wanted(event)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd descriptor{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0};
    ::poll(&descriptor, 1, static_cast<int>(left.count()));
    // Reads what arrived into the queue (without blocking).
    XEventsQueued(display, QueuedAfterReading);
  }
}

}  // namespace

struct X11Session::State {
  X11Session::LanguagesSource languages;
  // ---- The event thread's connection: owns the clipboard, counts owner changes, watches the root.
  Display* owner = nullptr;
  Window owner_window = None;
  Atom clipboard = None;
  Atom drag_selection = None;
  Atom targets = None;
  Atom timestamp = None;
  Atom utf8_string = None;
  Atom active_window = None;
  int fixes_event_base = 0;
  bool has_screensaver = false;
  bool has_xtest = false;
  // The content this program owns: (target atom, bytes) in order; when it is held, since when.
  std::vector<std::pair<Atom, std::shared_ptr<const std::string>>> owned;
  bool owns = false;
  Time owned_since = CurrentTime;
  // Data larger than this goes to a reader in chunks of this size (the incremental transfer): the
  // room of one request on every server, with or without the big-requests extension.
  std::size_t largest_chunk = 0;
  Atom incr = None;
  // Incremental transfers under way to other programs: the reader takes a chunk by deleting the
  // property, and the next chunk (an empty one at the end) is written then.
  struct Outgoing {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    std::shared_ptr<const std::string> bytes;
    std::size_t sent = 0;
    bool ended = false;  // the empty closing chunk is written
    std::chrono::steady_clock::time_point give_up;
  };
  std::vector<Outgoing> outgoing;
  std::optional<Application> last_front;

  std::atomic<std::int64_t> count{0};
  std::atomic<std::int64_t> drags{0};

  // Work handed to the event thread; `wake` is an eventfd it polls besides the connection.
  int wake = -1;
  std::mutex tasks_mutex;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::thread thread;

  std::mutex notice_mutex;
  std::shared_ptr<std::function<void(const Application&)>> notice;

  // ---- The query connection, under its lock: reads, keys, pointer, idle, activation requests.
  mutable std::mutex query_mutex;
  Display* query = nullptr;
  Window requestor = None;
  Atom transfer_property = None;

  Accessibility accessibility;

  ~State() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(tasks_mutex);
        stopping = true;
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
      thread.join();
    }
    if (wake >= 0) ::close(wake);
    for (Display* display : {owner, query}) {
      if (display == nullptr) continue;
      XCloseDisplay(display);
      release_display(display);
    }
  }

  // Runs `task` on the event thread and waits for it (bounded); false when it did not run in time.
  bool on_event_thread(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
      std::lock_guard lock(tasks_mutex);
      if (stopping) return false;
      tasks.push_back([task = std::move(task), done] {
        task();
        done->set_value();
      });
    }
    const std::uint64_t one = 1;
    if (::write(wake, &one, sizeof one) != sizeof one) return false;
    return finished.wait_for(kAnswerWait * 2) == std::future_status::ready;
  }

  void run() {
    while (true) {
      while (XPending(owner) > 0) {
        XEvent event;
        XNextEvent(owner, &event);
        handle(event);
      }
      std::deque<std::function<void()>> ready;
      {
        std::lock_guard lock(tasks_mutex);
        if (stopping) return;
        ready.swap(tasks);
      }
      for (auto& task : ready) task();
      if (!ready.empty()) continue;
      pollfd descriptors[2] = {{.fd = ConnectionNumber(owner), .events = POLLIN, .revents = 0},
                               {.fd = wake, .events = POLLIN, .revents = 0}};
      ::poll(descriptors, 2, drop_stalled_transfers());
      if (descriptors[1].revents & POLLIN) {
        std::uint64_t value = 0;
        [[maybe_unused]] auto read = ::read(wake, &value, sizeof value);
      }
    }
  }

  void handle(const XEvent& event) {
    if (event.type == fixes_event_base + XFixesSelectionNotify) {
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notify.selection == clipboard) {
        count.fetch_add(1);
        if (notify.owner != owner_window) owns = false;
      } else if (notify.selection == drag_selection && notify.owner != None) {
        drags.fetch_add(1);
      }
      return;
    }
    switch (event.type) {
      case SelectionRequest:
        answer(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard) {
          owns = false;
          owned.clear();
        }
        break;
      case PropertyNotify:
        if (event.xproperty.window == DefaultRootWindow(owner) && event.xproperty.atom == active_window) {
          front_changed();
        } else if (event.xproperty.state == PropertyDelete) {
          next_chunk(event.xproperty.window, event.xproperty.atom);
        }
        break;
      default:
        break;
    }
  }

  void front_changed() {
    auto front = frontmost_on(owner);
    if (front == last_front) return;
    last_front = front;
    if (!front) return;
    std::shared_ptr<std::function<void(const Application&)>> current;
    {
      std::lock_guard lock(notice_mutex);
      current = notice;
    }
    if (current && *current) (*current)(*front);
  }

  // Answers another program's request for the clipboard this program owns.
  void answer(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = request.display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.property = None;
    reply.xselection.time = request.time;
    const Atom property = request.property != None ? request.property : request.target;
    const bool current = request.time == CurrentTime || request.time >= owned_since;
    if (request.selection == clipboard && owns && current && request.owner == owner_window) {
      if (request.target == targets) {
        std::vector<long> offered = {static_cast<long>(targets), static_cast<long>(timestamp)};
        for (const auto& [type, bytes] : owned) offered.push_back(static_cast<long>(type));
        XChangeProperty(owner, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
        reply.xselection.property = property;
      } else if (request.target == timestamp) {
        const long since = static_cast<long>(owned_since);
        XChangeProperty(owner, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&since), 1);
        reply.xselection.property = property;
      } else {
        for (const auto& [type, bytes] : owned) {
          if (type != request.target) continue;
          if (bytes->size() <= largest_chunk) {
            XChangeProperty(owner, request.requestor, property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()));
          } else {
            start_transfer(request.requestor, property, type, bytes);
          }
          reply.xselection.property = property;
          break;
        }
      }
    }
    XSendEvent(owner, request.requestor, False, NoEventMask, &reply);
    XFlush(owner);
  }

  // Announces an incremental transfer of `bytes` to `requestor`: the property holds INCR and the size;
  // the chunks follow as the reader deletes the property.
  void start_transfer(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> bytes) {
    // A new request on the same property replaces a transfer the reader abandoned.
    std::erase_if(outgoing, [&](const Outgoing& transfer) {
      return transfer.requestor == requestor && transfer.property == property;
    });
    XSelectInput(owner, requestor, PropertyChangeMask);
    const long size = static_cast<long>(bytes->size());
    XChangeProperty(owner, requestor, property, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size),
                    1);
    outgoing.push_back({.requestor = requestor,
                        .property = property,
                        .type = type,
                        .bytes = std::move(bytes),
                        .give_up = std::chrono::steady_clock::now() + kTransferWait});
  }

  // The reader of an incremental transfer deleted its property: the next chunk, or the end.
  void next_chunk(Window requestor, Atom property) {
    auto transfer = std::ranges::find_if(outgoing, [&](const Outgoing& each) {
      return each.requestor == requestor && each.property == property;
    });
    if (transfer == outgoing.end()) return;
    if (transfer->ended) {
      finish_transfer(transfer);
      return;
    }
    const std::size_t size = std::min(largest_chunk, transfer->bytes->size() - transfer->sent);
    XChangeProperty(owner, requestor, property, transfer->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(transfer->bytes->data() + transfer->sent),
                    static_cast<int>(size));
    transfer->sent += size;
    // The empty chunk closes the transfer.
    transfer->ended = size == 0;
    XFlush(owner);
  }

  void finish_transfer(std::vector<Outgoing>::iterator transfer) {
    const Window requestor = transfer->requestor;
    outgoing.erase(transfer);
    const bool more = std::ranges::any_of(outgoing, [&](const Outgoing& each) { return each.requestor == requestor; });
    if (!more) XSelectInput(owner, requestor, NoEventMask);
    XFlush(owner);
  }

  // Drops the transfers whose reader stopped taking chunks; the milliseconds until the next one is
  // due, for the event thread's wait (-1: none under way).
  int drop_stalled_transfers() {
    const auto now = std::chrono::steady_clock::now();
    while (true) {
      auto stalled = std::ranges::find_if(outgoing, [&](const Outgoing& each) { return each.give_up <= now; });
      if (stalled == outgoing.end()) break;
      finish_transfer(stalled);
    }
    if (outgoing.empty()) return -1;
    auto next = std::ranges::min_element(outgoing, {}, &Outgoing::give_up)->give_up;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  }

  // The server's time now, from a property change of our own window.
  Time server_time() {
    XChangeProperty(owner, owner_window, targets, XA_ATOM, 32, PropModeAppend, nullptr, 0);
    XEvent event;
    if (wait_for_event(owner, owner_window, PropertyNotify, event, kAnswerWait)) return event.xproperty.time;
    return CurrentTime;
  }

  // On the event thread: owns the clipboard with `content`; the owner change is counted before this
  // returns, so the count after a write is the write's own.
  bool own(const BoardContent& content) {
    std::vector<std::pair<Atom, std::shared_ptr<const std::string>>> merged;
    std::set<Atom> seen;
    bool has_utf8 = false;
    std::shared_ptr<const std::string> text;
    for (const auto& item : content) {
      for (const auto& [type, bytes] : item.data) {
        const Atom target = atom(owner, type);
        if (!seen.insert(target).second) continue;
        auto shared = std::make_shared<const std::string>(bytes);
        merged.emplace_back(target, shared);
        if (type == kUtf8String) has_utf8 = true;
        if (type == board_type::text) text = shared;
      }
    }
    if (text != nullptr && !has_utf8) merged.emplace_back(utf8_string, text);
    const Time now = server_time();
    XSetSelectionOwner(owner, clipboard, owner_window, now);
    if (XGetSelectionOwner(owner, clipboard) != owner_window) return false;
    owned = std::move(merged);
    owns = true;
    owned_since = now;
    // The server sends the owner-change notice before the answer to this round trip.
    XSync(owner, False);
    while (XPending(owner) > 0) {
      XEvent event;
      XNextEvent(owner, &event);
      handle(event);
    }
    return owns;
  }

  // ---- Under query_mutex ----

  // Asks the clipboard's owner for `target`; none when there is no owner, it refuses or does not answer
  // in time. Data that comes incrementally is put together from its chunks, each waited for at most
  // kAnswerWait, the whole at most kTransferWait.
  std::optional<Property> convert(Atom target) const {
    XEvent stale;
    while (XCheckTypedWindowEvent(query, requestor, SelectionNotify, &stale)) {
    }
    while (XCheckTypedWindowEvent(query, requestor, PropertyNotify, &stale)) {
    }
    XDeleteProperty(query, requestor, transfer_property);
    XConvertSelection(query, clipboard, target, transfer_property, requestor, CurrentTime);
    XEvent event;
    if (!wait_for_event(query, requestor, SelectionNotify, event, kAnswerWait)) return std::nullopt;
    if (event.xselection.property == None || event.xselection.target != target) return std::nullopt;
    // Deleting the property (here, as it is read) also tells an incremental owner to start.
    auto property = read_property(query, requestor, event.xselection.property, true);
    if (!property || property->type != incr) return property;
    return receive_chunks(event.xselection.property);
  }

  // The chunks of an incremental transfer into `property`, until the empty one.
  std::optional<Property> receive_chunks(Atom property) const {
    const auto give_up = std::chrono::steady_clock::now() + kTransferWait;
    std::optional<Property> whole;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      XEvent event;
      auto is_new_chunk = [&](const XEvent& notice) {
        return notice.xproperty.atom == property && notice.xproperty.state == PropertyNewValue;
      };
      if (left.count() <= 0 ||
          !wait_for_event(query, requestor, PropertyNotify, event, std::min(left, kAnswerWait), is_new_chunk)) {
        XDeleteProperty(query, requestor, property);
        XFlush(query);
        return std::nullopt;
      }
      auto chunk = read_property(query, requestor, property, true);
      // A notice from before (the announcement itself, already read): the chunk is still to come.
      if (!chunk) continue;
      if (!whole) {
        whole = Property{.type = chunk->type, .format = chunk->format};
      } else if (chunk->format != whole->format && !(chunk->bytes.empty() && chunk->numbers.empty())) {
        return std::nullopt;
      }
      if (chunk->bytes.empty() && chunk->numbers.empty()) return whole;
      whole->bytes += chunk->bytes;
      whole->numbers.insert(whole->numbers.end(), chunk->numbers.begin(), chunk->numbers.end());
    }
  }

  // The offered targets by name, in order; none when they cannot be read. Empty without an owner.
  std::optional<std::vector<std::string>> offered() const {
    if (XGetSelectionOwner(query, clipboard) == None) return std::vector<std::string>{};
    auto list = convert(targets);
    if (!list || list->format != 32) return std::nullopt;
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (long value : list->numbers) {
      std::string name = atom_name(query, static_cast<Atom>(value));
      if (name.empty() || kProtocolTargets.contains(name) || !seen.insert(name).second) continue;
      names.push_back(std::move(name));
    }
    return names;
  }
};

X11Session::X11Session(std::unique_ptr<State> state) : state_(std::move(state)) {}
X11Session::~X11Session() = default;

Result<std::unique_ptr<X11Session>> X11Session::open(const std::string& display_name, LanguagesSource languages) {
  auto state = std::make_unique<State>();
  state->languages = std::move(languages);
  const char* name = display_name.empty() ? nullptr : display_name.c_str();
  state->owner = XOpenDisplay(name);
  if (state->owner == nullptr) return std::unexpected("cannot open the X display " + std::string(XDisplayName(name)));
  adopt_display(state->owner);
  state->query = XOpenDisplay(name);
  if (state->query == nullptr) return std::unexpected("cannot open the X display " + std::string(XDisplayName(name)));
  adopt_display(state->query);

  Display* owner = state->owner;
  int fixes_error = 0;
  int major = 5;
  int minor = 0;
  if (!XFixesQueryExtension(owner, &state->fixes_event_base, &fixes_error) ||
      !XFixesQueryVersion(owner, &major, &minor)) {
    return std::unexpected(std::string("the X display lacks the XFixes extension"));
  }
  int event_base = 0;
  int error_base = 0;
  state->has_screensaver = XScreenSaverQueryExtension(state->query, &event_base, &error_base);
  int xtest_major = 0;
  int xtest_minor = 0;
  state->has_xtest = XTestQueryExtension(state->query, &event_base, &error_base, &xtest_major, &xtest_minor);

  state->clipboard = atom(owner, "CLIPBOARD");
  state->drag_selection = atom(owner, "XdndSelection");
  state->targets = atom(owner, "TARGETS");
  state->timestamp = atom(owner, "TIMESTAMP");
  state->utf8_string = atom(owner, kUtf8String);
  state->active_window = atom(owner, "_NET_ACTIVE_WINDOW");
  state->incr = atom(owner, "INCR");
  // One request's room (in 4-byte units), less the request's own header.
  state->largest_chunk = static_cast<std::size_t>(XMaxRequestSize(owner)) * 4 - 64;

  const Window root = DefaultRootWindow(owner);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  state->owner_window = XCreateWindow(owner, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                      CWEventMask, &attributes);
  XFixesSelectSelectionInput(owner, root, state->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFixesSelectSelectionInput(owner, root, state->drag_selection, XFixesSetSelectionOwnerNotifyMask);
  XSelectInput(owner, root, PropertyChangeMask);
  state->last_front = frontmost_on(owner);
  XSync(owner, False);

  Display* query = state->query;
  // Its property changes announce the chunks of incremental transfers.
  XSetWindowAttributes requestor_attributes{};
  requestor_attributes.event_mask = PropertyChangeMask;
  state->requestor = XCreateWindow(query, DefaultRootWindow(query), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                   CopyFromParent, CWEventMask, &requestor_attributes);
  state->transfer_property = atom(query, "QUIMBLY_TRANSFER");
  XSync(query, False);

  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) return std::unexpected(std::string("cannot make the X event thread's wake-up"));
  State* raw = state.get();
  state->thread = std::thread([raw] {
    name_this_thread("x11 events");
    raw->run();
  });
  return std::unique_ptr<X11Session>(new X11Session(std::move(state)));
}

Pid X11Session::own_pid() const { return ::getpid(); }

std::optional<Application> X11Session::frontmost() const {
  std::lock_guard lock(state_->query_mutex);
  return frontmost_on(state_->query);
}

bool X11Session::is_running(Pid pid) const {
  if (pid <= 0) return false;
  if (pid == own_pid()) return true;
  std::lock_guard lock(state_->query_mutex);
  return window_of(state_->query, pid).has_value();
}

bool X11Session::request_activation(Pid pid) {
  std::lock_guard lock(state_->query_mutex);
  Display* display = state_->query;
  auto window = window_of(display, pid);
  if (!window) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = *window;
  event.xclient.message_type = atom(display, "_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  // Source 2: a request on the user's behalf (as a task switcher makes), which window managers honour.
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  const int sent = XSendEvent(display, DefaultRootWindow(display), False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
  return sent != 0;
}

void X11Session::watch_activations(std::function<void(const Application&)> notice) {
  std::lock_guard lock(state_->notice_mutex);
  state_->notice = notice ? std::make_shared<std::function<void(const Application&)>>(std::move(notice)) : nullptr;
}

bool X11Session::accessibility_trusted() const { return state_->accessibility.available(); }

// The desktop has no switch to offer: the accessibility bus runs or it does not.
bool X11Session::request_accessibility() { return accessibility_trusted(); }

std::optional<FocusedElement> X11Session::focused_element(Pid pid, std::chrono::milliseconds timeout) {
  return state_->accessibility.focused_element(pid, timeout);
}

std::int64_t X11Session::board_count() const { return state_->count.load(); }

std::vector<std::string> X11Session::board_types() const {
  std::lock_guard lock(state_->query_mutex);
  auto names = state_->offered();
  if (!names) return {};
  // Programs that offer their text only as UTF8_STRING offer the plain text all the same.
  const bool has_text = std::ranges::find(*names, board_type::text) != names->end();
  std::vector<std::string> types;
  for (auto& name : *names) {
    if (name == kUtf8String) {
      if (!has_text) types.emplace_back(board_type::text);
      continue;
    }
    types.push_back(std::move(name));
  }
  return types;
}

std::optional<std::string> X11Session::board_data(std::string_view type) const {
  std::lock_guard lock(state_->query_mutex);
  if (XGetSelectionOwner(state_->query, state_->clipboard) == None) return std::nullopt;
  auto property = state_->convert(atom(state_->query, type));
  if (!property && type == board_type::text) property = state_->convert(state_->utf8_string);
  if (!property || property->format != 8) return std::nullopt;
  return property->bytes;
}

std::optional<BoardContent> X11Session::board_snapshot() const {
  std::lock_guard lock(state_->query_mutex);
  auto names = state_->offered();
  if (!names) return std::nullopt;
  if (names->empty()) return BoardContent{};
  BoardItem item;
  for (const std::string& name : *names) {
    auto property = state_->convert(atom(state_->query, name));
    if (!property || property->format != 8) return std::nullopt;
    item.data.emplace_back(name, std::move(property->bytes));
  }
  return BoardContent{std::move(item)};
}

bool X11Session::write_board(const BoardContent& content) {
  bool written = false;
  if (!state_->on_event_thread([&] { written = state_->own(content); })) return false;
  return written;
}

bool X11Session::send_key(Pid pid, SyntheticKey key) {
  if (!state_->has_xtest) return false;
  std::lock_guard lock(state_->query_mutex);
  Display* display = state_->query;
  auto front = frontmost_on(display);
  if (!front || front->pid != pid) return false;
  const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode letter = XKeysymToKeycode(display, key == SyntheticKey::copy ? XK_c : XK_v);
  if (control == 0 || letter == 0) return false;
  const bool sent = XTestFakeKeyEvent(display, control, True, CurrentTime) &&
                    XTestFakeKeyEvent(display, letter, True, CurrentTime) &&
                    XTestFakeKeyEvent(display, letter, False, CurrentTime) &&
                    XTestFakeKeyEvent(display, control, False, CurrentTime);
  XSync(display, False);
  return sent;
}

Pointer X11Session::pointer() const {
  Pointer pointer{.drag_sequence = state_->drags.load()};
  std::lock_guard lock(state_->query_mutex);
  Display* display = state_->query;
  Window root_return = None;
  Window child = None;
  int root_x = 0;
  int root_y = 0;
  int window_x = 0;
  int window_y = 0;
  unsigned int mask = 0;
  if (XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x, &root_y, &window_x,
                    &window_y, &mask)) {
    pointer.x = root_x;
    pointer.y = root_y;
    pointer.left_pressed = (mask & Button1Mask) != 0;
  }
  return pointer;
}

std::vector<std::string> X11Session::preferred_languages() const {
  std::vector<std::string> languages;
  if (!state_->languages) return languages;
  const std::string joined = state_->languages();
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t end = joined.find(',', start);
    if (end == std::string::npos) end = joined.size();
    if (end > start) languages.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return languages;
}

std::optional<double> X11Session::idle_seconds() const {
  if (!state_->has_screensaver) return std::nullopt;
  std::lock_guard lock(state_->query_mutex);
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return std::nullopt;
  std::optional<double> seconds;
  if (XScreenSaverQueryInfo(state_->query, DefaultRootWindow(state_->query), info)) {
    seconds = static_cast<double>(info->idle) / 1000.0;
  }
  XFree(info);
  return seconds;
}

}  // namespace quimbly::platform::x11
