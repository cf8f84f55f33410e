#include "platform/x11/clipboard.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "platform/x11/connection.h"
#include "platform/x11/window_manager.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

namespace quimbly::platform::x11 {

namespace {

// The longest a whole incremental transfer may take, whichever way it goes: an owner that sends a
// chunk now and then forever does not hold a query, and a reader that stops taking chunks is dropped.
constexpr std::chrono::milliseconds kTransferWait{10000};

// The selection targets that describe the transfer, not the content: never snapshotted or restored.
const std::set<std::string, std::less<>> kProtocolTargets = {
    "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"};

constexpr std::string_view kUtf8String = "UTF8_STRING";

}  // namespace

struct X11Clipboard::State {
  explicit State(Connection& connection) : connection(connection) {}

  Connection& connection;
  Atom clipboard = None;
  Atom primary = XA_PRIMARY;
  Atom targets = None;
  Atom timestamp = None;
  Atom utf8_string = None;
  Atom incr = None;

  // ---- On the event thread: owns the clipboard, counts owner changes.
  ::Display* owner = nullptr;
  Window owner_window = None;
  int fixes_event_base = 0;
  // The content this program owns: (target atom, bytes) in order; when it is held, since when.
  std::vector<std::pair<Atom, std::shared_ptr<const std::string>>> owned;
  bool owns = false;
  Time owned_since = CurrentTime;
  // Data larger than this goes to a reader in chunks of this size (the incremental transfer): the
  // room of one request on every server, with or without the big-requests extension.
  std::size_t largest_chunk = 0;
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

  std::atomic<std::int64_t> count{0};
  ChangeListeners listeners;

  // ---- The query side, under the connection's query lock.
  ::Display* query = nullptr;
  Window requestor = None;
  Atom transfer_property = None;

  void handle(const XEvent& event) {
    if (event.type == fixes_event_base + XFixesSelectionNotify) {
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notify.selection == clipboard) {
        const std::int64_t now = count.fetch_add(1) + 1;
        if (notify.owner != owner_window) owns = false;
        listeners.tell(now);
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
        if (event.xproperty.state == PropertyDelete) next_chunk(event.xproperty.window, event.xproperty.atom);
        break;
      default:
        break;
    }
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
    connection.dispatch_pending();
    return owns;
  }

  // ---- Under the query lock ----

  // Asks the clipboard's owner for `target`; none when there is no owner, it refuses or does not answer
  // in time. Data that comes incrementally is put together from its chunks, each waited for at most
  // kAnswerWait, the whole at most kTransferWait.
  std::optional<Property> convert(Atom target) const { return convert_from(clipboard, target); }

  std::optional<Property> convert_from(Atom selection, Atom target) const {
    XEvent stale;
    while (XCheckTypedWindowEvent(query, requestor, SelectionNotify, &stale)) {
    }
    while (XCheckTypedWindowEvent(query, requestor, PropertyNotify, &stale)) {
    }
    XDeleteProperty(query, requestor, transfer_property);
    XConvertSelection(query, selection, target, transfer_property, requestor, CurrentTime);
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

X11Clipboard::X11Clipboard(Connection& connection) : state_(std::make_unique<State>(connection)) {
  State& state = *state_;
  ::Display* owner = connection.events();
  state.owner = owner;
  state.fixes_event_base = connection.fixes_event_base();
  state.clipboard = atom(owner, "CLIPBOARD");
  state.targets = atom(owner, "TARGETS");
  state.timestamp = atom(owner, "TIMESTAMP");
  state.utf8_string = atom(owner, kUtf8String);
  state.incr = atom(owner, "INCR");
  // One request's room (in 4-byte units), less the request's own header.
  state.largest_chunk = static_cast<std::size_t>(XMaxRequestSize(owner)) * 4 - 64;

  const Window root = DefaultRootWindow(owner);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  state.owner_window = XCreateWindow(owner, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                     CWEventMask, &attributes);
  XFixesSelectSelectionInput(owner, root, state.clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);

  auto lock = connection.lock_query();
  ::Display* query = connection.query();
  state.query = query;
  // Its property changes announce the chunks of incremental transfers.
  XSetWindowAttributes requestor_attributes{};
  requestor_attributes.event_mask = PropertyChangeMask;
  state.requestor = XCreateWindow(query, DefaultRootWindow(query), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                  CopyFromParent, CWEventMask, &requestor_attributes);
  state.transfer_property = atom(query, "QUIMBLY_TRANSFER");

  connection.on_event([raw = state_.get()](const XEvent& event) { raw->handle(event); });
  connection.on_wait([raw = state_.get()] { return raw->drop_stalled_transfers(); });
}

X11Clipboard::~X11Clipboard() = default;

std::int64_t X11Clipboard::board_count() const { return state_->count.load(); }

ChangeSubscription X11Clipboard::listen(ChangeListener& listener) { return state_->listeners.add(listener); }

std::vector<std::string> X11Clipboard::board_types() const {
  auto lock = state_->connection.lock_query();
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

std::optional<std::string> X11Clipboard::board_data(std::string_view type) const {
  auto lock = state_->connection.lock_query();
  // Only a type the owner offers is asked for: simple owners (xclip among them) answer every request
  // with their one content, whatever type was asked.
  auto names = state_->offered();
  if (!names) return std::nullopt;
  auto has = [&](std::string_view name) { return std::ranges::find(*names, name) != names->end(); };
  std::optional<Property> property;
  if (has(type)) property = state_->convert(atom(state_->query, type));
  if (!property && type == board_type::text && has(kUtf8String)) property = state_->convert(state_->utf8_string);
  if (!property || property->format != 8) return std::nullopt;
  return property->bytes;
}

std::optional<BoardContent> X11Clipboard::board_snapshot() const {
  auto lock = state_->connection.lock_query();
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

bool X11Clipboard::write_board(const BoardContent& content) {
  bool written = false;
  if (!state_->connection.on_event_thread([&] { written = state_->own(content); })) return false;
  return written;
}

std::optional<PrimaryText> X11Clipboard::primary_text() const {
  auto lock = state_->connection.lock_query();
  ::Display* query = state_->query;
  const Window owner = XGetSelectionOwner(query, state_->primary);
  if (owner == None || owner == state_->owner_window) return std::nullopt;
  // Named as the window manager names the application in front, so that the two can be compared.
  std::string application = listed_application_id(query, owner);
  if (application.empty()) application = owning_application_id(query, owner);
  if (application.empty()) return std::nullopt;
  // Every toolkit offers the selected text as UTF8_STRING; the MIME name is the fallback.
  auto property = state_->convert_from(state_->primary, state_->utf8_string);
  if (!property || property->format != 8) property = state_->convert_from(state_->primary, atom(query, board_type::text));
  if (!property || property->format != 8) return std::nullopt;
  return PrimaryText{.application = std::move(application), .text = std::move(property->bytes)};
}

std::optional<std::string> X11Clipboard::owner_application() const {
  auto lock = state_->connection.lock_query();
  const Window owner = XGetSelectionOwner(state_->query, state_->clipboard);
  if (owner == None || owner == state_->owner_window) return std::nullopt;
  std::string id = owning_application_id(state_->query, owner);
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace quimbly::platform::x11
