// A tiny X client that the X11 session's tests drive through its standard input, one command a line;
// it answers on its standard output, one line each. It plays both a program and, in the bare test
// server, the window manager: it lists its window in _NET_CLIENT_LIST, makes it the _NET_ACTIVE_WINDOW
// and honours activation requests sent to the root window.
//
// Its window has the keyboard focus. Control+C puts its selection on the clipboard ("copied");
// Control+V reads the clipboard's UTF8_STRING ("pasted <hex>").
//
// Commands (data in hex, so any bytes pass):
//   own <type> <hex> [<type> <hex> ...]   owns the clipboard with these types      -> "owned"
//   stall                                 announces large data but never sends a chunk -> "stalling"
//   read <type>                           reads the clipboard's <type>              -> "data <hex>" | "none"
//   select <hex>                          the text Control+C copies                  -> "selected"
//   front | back                          its window is / nothing is the active one  -> "front" | "back"
//   warp <x> <y>                          moves the pointer                          -> "warped"
//   drag                                  owns the drag-and-drop selection           -> "dragging"
//   owner <how> <name>                    which window the next `own` owns from      -> "owner"
//       main -     its own window (as at the start)
//       class <name>  a hidden window of its own whose WM_CLASS is <name> (instance and class)
//       leader <name> a hidden window whose WM_CLIENT_LEADER is another hidden window of class <name>
//       pid -      a hidden window with only _NET_WM_PID (this process, as its listed window)
//       bare -     a hidden window that names nothing (as simple clients own the clipboard)
// Unasked lines: "ready", "copied", "pasted <hex>", "activated".
//
// Data larger than one request of a server without big requests passes incrementally (INCR), as
// other programs do it: offered in chunks, and taken in chunks.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

Display* display = nullptr;
Window window = None;
Window root = None;
// The window that owns the clipboard on `own`: `window`, or a hidden one made by "owner".
Window owner = None;
std::vector<std::pair<Atom, std::string>> owned;
std::string selection_text;
std::string pending_read;  // what a transfer in progress was for: "paste" or "read"
std::size_t largest_chunk = 0;
bool stalling = false;
// The incremental transfer this program serves: the reader's window and property, and what is left.
struct Outgoing {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::string rest;
  bool ended = false;
};
std::vector<Outgoing> outgoing;
// The incremental transfer this program reads, while one is under way.
bool receiving = false;
std::string received;

Atom atom(const std::string& name) { return XInternAtom(display, name.c_str(), False); }

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out.empty() ? "-" : out;
}

std::string unhex(const std::string& text) {
  if (text == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

Time now() {
  XChangeProperty(display, window, atom("HELPER_TIME"), XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  XWindowEvent(display, window, PropertyChangeMask, &event);
  return event.xproperty.time;
}

void set_active(Window active) {
  XChangeProperty(display, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&active), 1);
  // A flush only puts the change on the wire; the round trip makes sure the server has made it before
  // the test, told "front" or "back", asks another connection who is in front.
  XSync(display, False);
}

void own(std::vector<std::pair<Atom, std::string>> content) {
  owned = std::move(content);
  XSetSelectionOwner(display, atom("CLIPBOARD"), owner, now());
  XSync(display, False);
}

void answer(const XSelectionRequestEvent& request) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  const Atom property = request.property != None ? request.property : request.target;
  if (request.target == atom("TARGETS")) {
    std::vector<long> atoms = {static_cast<long>(atom("TARGETS"))};
    for (const auto& [type, bytes] : owned) atoms.push_back(static_cast<long>(type));
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    reply.xselection.property = property;
  } else {
    for (const auto& [type, bytes] : owned) {
      if (type != request.target) continue;
      if (bytes.size() <= largest_chunk) {
        XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      } else {
        const long size = static_cast<long>(bytes.size());
        XSelectInput(display, request.requestor, PropertyChangeMask);
        XChangeProperty(display, request.requestor, property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        if (!stalling) outgoing.push_back({request.requestor, property, type, bytes, false});
      }
      reply.xselection.property = property;
    }
  }
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

// The reader took the last chunk: the next one, or the empty one that ends the transfer.
void next_chunk(Window requestor, Atom property) {
  for (auto transfer = outgoing.begin(); transfer != outgoing.end(); ++transfer) {
    if (transfer->requestor != requestor || transfer->property != property) continue;
    if (transfer->ended) {
      outgoing.erase(transfer);
      return;
    }
    const std::string chunk = transfer->rest.substr(0, largest_chunk);
    transfer->rest.erase(0, chunk.size());
    transfer->ended = chunk.empty();
    XChangeProperty(display, requestor, property, transfer->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
    XFlush(display);
    return;
  }
}

void finish_read(bool got, const std::string& bytes) {
  if (pending_read == "paste") say("pasted " + (got ? hex(bytes) : std::string("none")));
  else say(got ? "data " + hex(bytes) : std::string("none"));
  pending_read.clear();
}

// Reads and deletes the property; false when it is not there.
bool take(Atom property, Atom& type, std::string& bytes) {
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const bool got = XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                                      &count, &after, &data) == Success && type != None;
  if (got && data != nullptr) bytes.assign(reinterpret_cast<char*>(data), format == 32 ? count * sizeof(long) : count);
  if (data != nullptr) XFree(data);
  return got;
}

void request(const std::string& type, const std::string& purpose) {
  pending_read = purpose;
  XConvertSelection(display, atom("CLIPBOARD"), atom(type), atom("HELPER_DATA"), window, CurrentTime);
  XFlush(display);
}

void transferred(const XSelectionEvent& event) {
  std::string bytes;
  Atom type = None;
  const bool got = event.property != None && take(event.property, type, bytes);
  if (got && type == atom("INCR")) {
    // Deleting the property (done as it was read) asks for the first chunk.
    receiving = true;
    received.clear();
    return;
  }
  finish_read(got, bytes);
}

// A property of this program's window changed: a chunk of the transfer it reads.
void chunk_arrived(const XPropertyEvent& event) {
  if (!receiving || event.atom != atom("HELPER_DATA") || event.state != PropertyNewValue) return;
  std::string bytes;
  Atom type = None;
  if (!take(event.atom, type, bytes)) return;
  if (!bytes.empty()) {
    received += bytes;
    return;
  }
  receiving = false;
  finish_read(true, received);
}

Window hidden_window() { return XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0); }

void set_class(Window target, const std::string& name) {
  XClassHint hint{const_cast<char*>(name.c_str()), const_cast<char*>(name.c_str())};
  XSetClassHint(display, target, &hint);
}

void choose_owner(const std::string& how, const std::string& name) {
  if (how == "main") {
    owner = window;
    return;
  }
  owner = hidden_window();
  if (how == "class") {
    set_class(owner, name);
  } else if (how == "leader") {
    Window leader = hidden_window();
    set_class(leader, name);
    XChangeProperty(display, owner, atom("WM_CLIENT_LEADER"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&leader), 1);
  } else if (how == "pid") {
    long pid = ::getpid();
    XChangeProperty(display, owner, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
  }
  XSync(display, False);
}

void command(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  words >> verb;
  if (verb == "own") {
    std::vector<std::pair<Atom, std::string>> content;
    std::string type;
    std::string data;
    while (words >> type >> data) content.emplace_back(atom(type), unhex(data));
    stalling = false;
    own(std::move(content));
    say("owned");
  } else if (verb == "stall") {
    stalling = true;
    own({{atom("image/png"), std::string(largest_chunk * 2, 'x')}});
    say("stalling");
  } else if (verb == "read") {
    std::string type;
    words >> type;
    request(type, "read");
  } else if (verb == "select") {
    std::string data;
    words >> data;
    selection_text = unhex(data);
    say("selected");
  } else if (verb == "front" || verb == "back") {
    set_active(verb == "front" ? window : None);
    say(verb);
  } else if (verb == "warp") {
    int x = 0;
    int y = 0;
    words >> x >> y;
    XWarpPointer(display, None, root, 0, 0, 0, 0, x, y);
    XSync(display, False);
    say("warped");
  } else if (verb == "owner") {
    std::string how;
    std::string name;
    words >> how >> name;
    choose_owner(how, name);
    say("owner");
  } else if (verb == "drag") {
    XSetSelectionOwner(display, atom("XdndSelection"), window, now());
    XSync(display, False);
    say("dragging");
  }
}

void event(XEvent& event) {
  switch (event.type) {
    case KeyPress: {
      const KeySym symbol = XLookupKeysym(&event.xkey, 0);
      if ((event.xkey.state & ControlMask) == 0) break;
      if (symbol == XK_c) {
        own({{atom("UTF8_STRING"), selection_text}, {atom("text/plain;charset=utf-8"), selection_text}});
        say("copied");
      } else if (symbol == XK_v) {
        request("UTF8_STRING", "paste");
      }
      break;
    }
    case SelectionRequest:
      answer(event.xselectionrequest);
      break;
    case SelectionNotify:
      transferred(event.xselection);
      break;
    case PropertyNotify:
      if (event.xproperty.window == window) {
        chunk_arrived(event.xproperty);
      } else if (event.xproperty.state == PropertyDelete) {
        next_chunk(event.xproperty.window, event.xproperty.atom);
      }
      break;
    case ClientMessage:
      if (event.xclient.message_type == atom("_NET_ACTIVE_WINDOW")) {
        set_active(event.xclient.window);
        XSetInputFocus(display, event.xclient.window, RevertToParent, CurrentTime);
        XFlush(display);
        say("activated");
      }
      break;
    default:
      break;
  }
}

}  // namespace

int main() {
  display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  root = DefaultRootWindow(display);
  largest_chunk = static_cast<std::size_t>(XMaxRequestSize(display)) * 4 - 64;
  window = XCreateSimpleWindow(display, root, 0, 0, 200, 100, 0, 0, 0);
  owner = window;
  XSelectInput(display, window, KeyPressMask | PropertyChangeMask | StructureNotifyMask);
  XSelectInput(display, root, SubstructureRedirectMask);
  XClassHint hint{const_cast<char*>("quimbly-helper"), const_cast<char*>("QuimblyHelper")};
  XSetClassHint(display, window, &hint);
  long pid = ::getpid();
  XChangeProperty(display, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XChangeProperty(display, root, atom("_NET_CLIENT_LIST"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&window), 1);
  XMapWindow(display, window);
  XEvent mapped;
  do XWindowEvent(display, window, StructureNotifyMask, &mapped);
  while (mapped.type != MapNotify);
  XSetInputFocus(display, window, RevertToParent, CurrentTime);
  set_active(window);
  XSync(display, False);
  say("ready");

  std::string buffer;
  while (true) {
    while (XPending(display) > 0) {
      XEvent next;
      XNextEvent(display, &next);
      event(next);
    }
    pollfd descriptors[2] = {{.fd = ConnectionNumber(display), .events = POLLIN, .revents = 0},
                             {.fd = 0, .events = POLLIN, .revents = 0}};
    ::poll(descriptors, 2, -1);
    if (descriptors[1].revents & (POLLIN | POLLHUP)) {
      char chunk[65536];
      const ssize_t got = ::read(0, chunk, sizeof chunk);
      if (got <= 0) return 0;
      buffer.append(chunk, static_cast<std::size_t>(got));
      for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
        command(buffer.substr(0, end));
        buffer.erase(0, end + 1);
      }
    }
  }
}
