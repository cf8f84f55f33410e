// The command table and its dispatcher: where a page's call meets the core.
//
// A row has the command's name, its mode, which windows may call it, its parameters in order and its
// handler. A module plugs its commands in by adding its rows; the table holds whatever the modules add.
// The dispatcher checks the calling window first: a window the row does not accept is answered the row's
// refusal text in the current locale, and neither the arguments nor the handler are looked at.
// Parameters are read from the call before the handler runs:
//   `app`              the application handle (app::App&); only the program's own rows take it
//   `windows`          the windows (platform::Windows&)
//   `pages`            the pages' commands and events (platform::PageChannel&)
//   `displays`         the displays and the pointer (platform::Displays&)
//   `event_loop`       the event loop (platform::EventLoop&)
//   `folders`          the application's folders (platform::AppFolders&)
//   `clock`            the program's clock (clock::Clock&)
//   `user_info`        the user's languages and idle time (platform::UserInfo&)
//   `trash`            the desktop's trash (platform::Trash&)
//   `window`           the calling window (const Window&)
//   `state<T>`         the managed object T (T&), from the registry
//   `state_if<T>`      the managed object T (T*), null when none is registered
//   `key<T>("k")`      the argument "k" read as T with json::read (text, boolean, numbers, lists,
//                      maps, records with `from_node`, json::Value for "any JSON value")
//   `optional<T>("k")` the same, where a missing key or null gives std::nullopt
// Reading stops at the first parameter that cannot be read, and the call is answered with
//   "invalid args `<key>` for command `<command>`: <reason>"
// where the reason is "command <command> missing required key <key>" for a missing (or null) required
// key, the JSON reader's text for a value of the wrong kind, and "state `<type>` is not managed" for a
// managed object not registered (key "state"). The handler returns Result<T>; its value is written as
// JSON (void as null, optional as value or null, pair as a two-element array, records through their
// `to_json`) and its error text is sent unchanged.
//
// A row also states what its call needs of a transport that bounds calls (the loopback page server
// takes bodies up to 1 MiB and waits 120 s for an answer): `takes_body` for a command whose arguments
// may be larger (a document, a picture), `answers_late` for one whose answer may take longer (no time
// limit of its own, a long one, or a wait for the user). The transport applies the row's figures to
// that command's calls only.
//
// Synchronous rows run on the thread that delivers the call (the event loop's); asynchronous rows run
// as detached tasks on the App's worker pool and may answer in any order. Every call is answered
// exactly once. A handler that throws is answered with the exception's text.
//
// Threads: the table is built once and then only read; the dispatcher may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/json_reader.h"
#include "base/result.h"
#include "core/app.h"
#include "platform/invocation.h"

namespace quimbly::commands {

enum class Mode { sync, async };

// Which windows may call a command.
enum class WindowCheck {
  none,          // takes no window; any window may call it
  uses_window,   // works on the calling window (takes `window`); any window may call it
  main_only,     // only the window labelled "quimbly"
  main_or_chat,  // only "quimbly" or "chat"
};

// The calling window of a command that takes one.
struct Window {
  std::string label;
};

// ---- Parameters ---------------------------------------------------------------------------------------

namespace param {
struct App {};
struct Windows {};
struct Pages {};
struct Displays {};
struct EventLoop {};
struct Folders {};
struct Clock {};
struct UserInfo {};
struct Trash {};
struct Window {};
template <class T>
struct State {};
template <class T>
struct StateIf {};
template <class T>
struct Key {
  std::string_view key;
};
template <class T>
struct Optional {
  std::string_view key;
};
}  // namespace param

inline constexpr param::App app{};
inline constexpr param::Windows windows{};
inline constexpr param::Pages pages{};
inline constexpr param::Displays displays{};
inline constexpr param::EventLoop event_loop{};
inline constexpr param::Folders folders{};
inline constexpr param::Clock clock{};
inline constexpr param::UserInfo user_info{};
inline constexpr param::Trash trash{};
inline constexpr param::Window window{};
template <class T>
inline constexpr param::State<T> state{};
template <class T>
inline constexpr param::StateIf<T> state_if{};
template <class T>
constexpr param::Key<T> key(std::string_view name) {
  return {name};
}
template <class T>
constexpr param::Optional<T> optional(std::string_view name) {
  return {name};
}

// ---- Answers ------------------------------------------------------------------------------------------

// The JSON form of a handler's value.
inline json::Record to_answer(const json::Record& value) { return value; }
inline json::Record to_answer(const json::Value& value) { return json::Record(value); }
inline json::Record to_answer(const std::string& value) { return json::Record(value); }
inline json::Record to_answer(bool value) { return json::Record(value); }
template <class T>
  requires std::is_arithmetic_v<T>
json::Record to_answer(T value) {
  return json::Record(value);
}
template <class T>
json::Record to_answer(const std::optional<T>& value);
template <class A, class B>
json::Record to_answer(const std::pair<A, B>& value);
template <class T>
json::Record to_answer(const std::vector<T>& values);
template <class T>
  requires requires(const T& record) {
    { to_json(record) } -> std::convertible_to<json::Record>;
  }
json::Record to_answer(const T& record) {
  return json::Record(to_json(record));
}

template <class T>
json::Record to_answer(const std::optional<T>& value) {
  return value ? to_answer(*value) : json::Record(nullptr);
}
template <class A, class B>
json::Record to_answer(const std::pair<A, B>& value) {
  json::Record array = json::Record::array();
  array.push_back(to_answer(value.first));
  array.push_back(to_answer(value.second));
  return array;
}
template <class T>
json::Record to_answer(const std::vector<T>& values) {
  json::Record array = json::Record::array();
  for (const auto& value : values) array.push_back(to_answer(value));
  return array;
}

// ---- Rows ---------------------------------------------------------------------------------------------

struct Row {
  std::string name;
  Mode mode;
  WindowCheck window = WindowCheck::none;
  // Locale key of the text that answers a window the check refuses (main_only, main_or_chat), else empty.
  std::string refusal_key;
  // Reads the call's parameters, runs the handler and answers the call.
  std::function<void(app::App&, platform::Invocation&)> run;
  // What its call needs beyond a transport's defaults.
  platform::CallBounds bounds;

  // This row, accepting calls only from the windows `check` (main_only or main_or_chat) names; any other
  // window is answered the text of `refusal_key` in the current locale.
  Row only_from(WindowCheck check, std::string refusal_key) && {
    window = check;
    this->refusal_key = std::move(refusal_key);
    return std::move(*this);
  }

  // This row, whose call (its name and arguments as JSON) may have up to `bytes` bytes.
  Row takes_body(std::size_t bytes) && {
    bounds.max_body_bytes = bytes;
    return std::move(*this);
  }

  // This row, whose answer may come later than a transport waits for an ordinary one: it is waited for
  // as long as it takes.
  Row answers_late() && {
    bounds.answers_late = true;
    return std::move(*this);
  }

  // Ok when the window labelled `label` (compared whole, byte for byte) may call this row, else the
  // refusal text in the current locale.
  Status accepts(std::string_view label) const;
};

namespace detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// The argument `key` of the call, or null when the key is missing (or the arguments are no object).
const json::Value* argument(const platform::Invocation& call, std::string_view key);

template <class P>
struct Reader;

template <>
struct Reader<param::App> {
  using Value = app::App*;
  static Result<Value> read(const param::App&, app::App& app, const platform::Invocation&) { return &app; }
  static app::App& pass(Value& value) { return *value; }
};

// The shell's slices: each row sees only the part of the shell it names.
template <class P, class Slice>
struct SliceReader {
  using Value = Slice*;
  static Result<Value> read(const P&, app::App& app, const platform::Invocation&) { return &app.shell(); }
  static Slice& pass(Value& value) { return *value; }
};
template <>
struct Reader<param::Windows> : SliceReader<param::Windows, platform::Windows> {};
template <>
struct Reader<param::Pages> : SliceReader<param::Pages, platform::PageChannel> {};
template <>
struct Reader<param::Displays> : SliceReader<param::Displays, platform::Displays> {};
template <>
struct Reader<param::EventLoop> : SliceReader<param::EventLoop, platform::EventLoop> {};
template <>
struct Reader<param::Folders> : SliceReader<param::Folders, platform::AppFolders> {};

template <>
struct Reader<param::Clock> {
  using Value = clock::Clock*;
  static Result<Value> read(const param::Clock&, app::App& app, const platform::Invocation&) { return &app.clock(); }
  static clock::Clock& pass(Value& value) { return *value; }
};

template <>
struct Reader<param::UserInfo> {
  using Value = platform::UserInfo*;
  static Result<Value> read(const param::UserInfo&, app::App& app, const platform::Invocation&) {
    return &app.user_info();
  }
  static platform::UserInfo& pass(Value& value) { return *value; }
};

template <>
struct Reader<param::Trash> {
  using Value = platform::Trash*;
  static Result<Value> read(const param::Trash&, app::App& app, const platform::Invocation&) { return &app.trash(); }
  static platform::Trash& pass(Value& value) { return *value; }
};

template <>
struct Reader<param::Window> {
  using Value = Window;
  static Result<Value> read(const param::Window&, app::App&, const platform::Invocation& call) {
    return Window{call.window};
  }
  static const Window& pass(Value& value) { return value; }
};

template <class T>
struct Reader<param::State<T>> {
  using Value = std::shared_ptr<T>;
  static Result<Value> read(const param::State<T>&, app::App& app, const platform::Invocation& call) {
    auto object = app.state<T>();
    if (!object) return fail(invalid_args("state", call.command, object.error()));
    return *object;
  }
  static T& pass(Value& value) { return *value; }
};

template <class T>
struct Reader<param::StateIf<T>> {
  using Value = std::shared_ptr<T>;
  static Result<Value> read(const param::StateIf<T>&, app::App& app, const platform::Invocation&) {
    auto object = app.state<T>();
    return object ? *object : nullptr;
  }
  static T* pass(Value& value) { return value.get(); }
};

template <class T>
struct Reader<param::Key<T>> {
  using Value = T;
  static Result<Value> read(const param::Key<T>& p, app::App&, const platform::Invocation& call) {
    const json::Value* value = argument(call, p.key);
    // "Any JSON value" takes null as a value; every other kind treats null as a missing key.
    if (value == nullptr || (value->is_null() && !std::is_same_v<T, json::Value>)) {
      return fail(invalid_args(p.key, call.command,
                               fmt::format("command {} missing required key {}", call.command, p.key)));
    }
    auto read = json::read<T>(*value);
    if (!read) return fail(invalid_args(p.key, call.command, read.error()));
    return std::move(*read);
  }
  static T&& pass(Value& value) { return std::move(value); }
};

template <class T>
struct Reader<param::Optional<T>> {
  using Value = std::optional<T>;
  static Result<Value> read(const param::Optional<T>& p, app::App&, const platform::Invocation& call) {
    const json::Value* value = argument(call, p.key);
    if (value == nullptr || value->is_null()) return Value{};
    auto read = json::read<T>(*value);
    if (!read) return fail(invalid_args(p.key, call.command, read.error()));
    return Value{std::move(*read)};
  }
  static std::optional<T>&& pass(Value& value) { return std::move(value); }
};

template <class R>
Result<json::Record> answer_of(R&& result) {
  if (!result) return fail(std::move(result).error());
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return json::Record(nullptr);
  } else {
    return to_answer(*result);
  }
}

std::string exception_text(std::string_view command);

}  // namespace detail

// A row whose handler takes the parameters `params` in order. A row that takes the calling `window`
// works on it (WindowCheck::uses_window); the others take none until `only_from` restricts them.
template <class F, class... P>
Row row(std::string name, Mode mode, F handler, P... params) {
  auto run = [handler = std::move(handler), params = std::make_tuple(params...)](
                 app::App& app, platform::Invocation& call) {
    std::tuple<std::optional<typename detail::Reader<P>::Value>...> values;
    std::string error;
    bool read_all = [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto read_one = [&](const auto& p, auto& slot) {
        using Param = std::remove_cvref_t<decltype(p)>;
        auto value = detail::Reader<Param>::read(p, app, call);
        if (!value) {
          error = std::move(value).error();
          return false;
        }
        slot.emplace(std::move(*value));
        return true;
      };
      (void)read_one;  // unused by rows without parameters
      return (read_one(std::get<I>(params), std::get<I>(values)) && ...);
    }(std::index_sequence_for<P...>{});
    if (!read_all) {
      call.answer.fail(std::move(error));
      return;
    }
    Result<json::Record> outcome;
    try {
      outcome = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return detail::answer_of(handler(detail::Reader<P>::pass(*std::get<I>(values))...));
      }(std::index_sequence_for<P...>{});
    } catch (const std::exception& failure) {
      outcome = fail(failure.what());
    } catch (...) {
      outcome = fail(detail::exception_text(call.command));
    }
    call.answer.send(std::move(outcome));
  };
  constexpr bool takes_window = (std::is_same_v<P, param::Window> || ...);
  return Row{std::move(name), mode, takes_window ? WindowCheck::uses_window : WindowCheck::none, {}, std::move(run),
             {}};
}

// ---- Table and dispatcher -----------------------------------------------------------------------------

class Table {
 public:
  // Adds a row. Error: "command `<name>` is already in the table".
  Status add(Row row);

  // The row named exactly `name`, or null.
  const Row* find(std::string_view name) const;
  // What a call of `name` needs beyond a transport's defaults: its row's bounds, none for a name that
  // has no row.
  platform::CallBounds bounds(std::string_view name) const;
  std::size_t size() const { return rows_.size(); }
  // Names of the rows, in ascending order.
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, Row> rows_;
};

class Dispatcher {
 public:
  // `app` outlives the dispatcher and every task it starts.
  Dispatcher(app::App& app, Table table);

  // Takes `call` when its command is in the table: true, and the call is answered (synchronous rows and
  // refused windows, before this returns) or will be (asynchronous rows, by a pool task). False when the name is unknown;
  // `call` is then left untouched for the shell to answer "Command <name> not found".
  bool dispatch(platform::Invocation& call);

  // The bounds of the command `name` in its table (`Table::bounds`); may be called from any thread.
  platform::CallBounds bounds(std::string_view name) const { return table_->bounds(name); }

 private:
  app::App& app_;
  std::shared_ptr<const Table> table_;
};

// Installs `dispatcher` as the shell's command handler. The dispatcher must outlive the shell's use.
void install(platform::PageChannel& pages, std::shared_ptr<Dispatcher> dispatcher);

}  // namespace quimbly::commands
