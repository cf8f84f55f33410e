// Strict reading of plain records from JSON, with the place of every failure when the JSON was text.
//
// The records of pet files, outfit packages and settings are read two ways: from the bytes of a file,
// where an error must say where the reader stopped ("missing field `id` at line 3 column 1"), and from
// a JSON value that is already in memory (a command argument, a package parsed beforehand), where there
// is no position to give. Both ways go through one tree, `Node`, so a record is described once and
// reads the same from either source; only the error texts differ (the position suffix, and the text
// for an over-long array form).
//
// A record type describes its fields once, as a tuple of `field(...)` descriptors in the order of its
// JSON form; `read_record` and `write_record` do the rest:
//   - keys match exactly; a key the record does not define is skipped whatever its value;
//   - a key given twice in one object: "duplicate field `<key>`";
//   - a required field that is absent: "missing field `<key>`" (the first one in field order);
//   - a value of the wrong kind: "invalid type: <found>, expected <expected>"; a whole number out of
//     range: "invalid value: integer `<n>`, expected u32"; a number with a fraction or an exponent is
//     not a whole number;
//   - where the record allows it, the array form holding the field values in field order; too short:
//     "invalid length <n>, expected struct <Name> with <count> elements"; too long: "trailing
//     characters" (text) or "invalid length <n>, expected fewer elements in array" (value);
//   - anything but an object (or an allowed array): "invalid type: <found>, expected struct <Name>".
// From text, each of these ends with " at line <L> column <C>" (both 1-based, columns count bytes).
// The first failure ends the read; no partial record comes back.
//
// Writing builds a `json::Record` in field order, leaving out optional fields that hold nothing.
//
// Pure functions and plain values: any thread may use them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::record_io {

// A place in a JSON text: line and column of one byte, both counted from 1.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

struct NodeMember;

// One JSON value as the reader sees it. Object members keep the order of the text, repeated keys
// included, so that a record reader can refuse them. `begin` and `end` are the first and last byte of
// the value in its text; both are empty for a value that came from memory.
struct Node {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };
  using Member = NodeMember;

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;            // Kind::integer: a whole number written with a minus sign
  std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer: a whole number without one
  double floating = 0;
  std::string string;
  std::vector<Node> items;
  std::vector<Member> members;
  std::optional<Position> begin;
  std::optional<Position> end;
};

struct NodeMember {
  std::string key;
  std::optional<Position> key_end;  // the closing quote of the key
  Node value;
};

// Parses a whole text: one JSON value, then nothing but white space. Strings must be valid UTF-8.
// Errors, each followed by " at line <L> column <C>": "EOF while parsing a value", "EOF while parsing
// a string", "EOF while parsing a list", "EOF while parsing an object", "expected value", "expected
// ident", "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "key must be a string",
// "trailing comma", "trailing characters", "invalid number", "number out of range", "invalid escape",
// "invalid unicode code point", "lone leading surrogate in hex escape", "control character
// (\u0000-\u001F) found while parsing a string", "recursion limit exceeded" (past 128 nested levels).
Result<Node> parse(std::string_view text);

// The same value as a Node without positions. Error: "recursion limit exceeded" past 128 nested
// levels, as for text, so that a deep value from a page cannot exhaust the stack.
Result<Node> from_value(const json::Value& value);

// The Node as a generic value. Error: "duplicate field `<key>`" (with its position) for a key given
// twice in one object, since a generic value keeps one member per key.
Result<json::Value> to_value(const Node& node);

// How a node shows in an error, as `json::describe` words it: `string "abc"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const Node& node);

// `message`, followed by " at line <L> column <C>" when `where` is known.
std::string located(std::string message, const std::optional<Position>& where);

// "invalid type: <describe(node)>, expected <expected>", located where the reader stopped on the node.
std::string invalid_type(const Node& node, std::string_view expected);

// ---- Reading by kind ---------------------------------------------------------------------------------
//
// `read<T>(node)` supports bool, std::string, unsigned integers, double (any number, whole ones
// included), json::Value, std::optional<T> (null gives none), std::vector<T>, and every type with a
// static `Result<T> T::from_node(const Node&)`.

template <class T>
Result<T> read(const Node& node);

namespace detail {

using json::detail::is_optional;
using json::detail::is_vector;

template <class T>
concept HasFromNode = requires(const Node& node) {
  { T::from_node(node) } -> std::same_as<Result<T>>;
};

Result<std::uint64_t> read_unsigned(const Node& node, std::string_view expected, std::uint64_t max);

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}

}  // namespace detail

template <class T>
Result<T> read(const Node& node) {
  using Kind = Node::Kind;
  if constexpr (std::is_same_v<T, json::Value>) {
    return to_value(node);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.kind != Kind::boolean) return fail(invalid_type(node, "a boolean"));
    return node.boolean;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (node.kind != Kind::string) return fail(invalid_type(node, "a string"));
    return node.string;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto n = detail::read_unsigned(node, detail::unsigned_name<T>(), std::numeric_limits<T>::max());
    if (!n) return fail(std::move(n).error());
    return static_cast<T>(*n);
  } else if constexpr (std::is_same_v<T, double>) {
    switch (node.kind) {
      case Kind::integer: return static_cast<double>(node.integer);
      case Kind::unsigned_integer: return static_cast<double>(node.unsigned_integer);
      case Kind::floating: return node.floating;
      default: return fail(invalid_type(node, "f64"));
    }
  } else if constexpr (detail::is_optional<T>::value) {
    if (node.kind == Kind::null) return T{};
    auto inner = read<typename T::value_type>(node);
    if (!inner) return fail(std::move(inner).error());
    return T{std::move(*inner)};
  } else if constexpr (detail::is_vector<T>::value) {
    if (node.kind != Kind::array) return fail(invalid_type(node, "a sequence"));
    T out;
    out.reserve(node.items.size());
    for (const Node& element : node.items) {
      auto item = read<typename T::value_type>(element);
      if (!item) return fail(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (detail::HasFromNode<T>) {
    return T::from_node(node);
  } else {
    static_assert(sizeof(T) == 0, "record_io::read: unsupported type");
  }
}

// Parses `text` and reads it as T; a syntax error comes first.
template <class T>
Result<T> read_text(std::string_view text) {
  auto node = parse(text);
  if (!node) return fail(std::move(node).error());
  return read<T>(*node);
}

// Reads a value from memory as T (no positions in the errors).
template <class T>
Result<T> read_value(const json::Value& value) {
  auto node = from_value(value);
  if (!node) return fail(std::move(node).error());
  return read<T>(*node);
}

// ---- Writing by kind ---------------------------------------------------------------------------------
//
// `write(value)` supports the same kinds as `read` (an optional that holds nothing is null) and every
// type with a free `json::Record to_json(const T&)` found by argument-dependent lookup. A float that is
// not finite is written as null.

template <class T>
json::Record write(const T& value) {
  if constexpr (std::is_same_v<T, json::Value>) {
    return json::Record(value);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                       std::is_arithmetic_v<T>) {
    return json::Record(value);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return json::Record(nullptr);
    return write(*value);
  } else if constexpr (detail::is_vector<T>::value) {
    json::Record out = json::Record::array();
    for (const auto& element : value) out.push_back(write(element));
    return out;
  } else {
    return to_json(value);
  }
}

// ---- Records ----------------------------------------------------------------------------------------

// What a field takes when its key is absent, and how it is written.
enum class Presence {
  required,       // absent: "missing field `<key>`"; always written
  optional,       // a std::optional; absent or null: none; written only when it holds a value
  optional_null,  // a std::optional; absent or null: none; always written, null when none
  defaulted,      // absent: the value the record's default constructor gives it; always written
};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  Presence presence;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member,
                                      Presence presence = Presence::required) {
  return {key, member, presence};
}

// The JSON form of a record: its short name for messages ("GazeAnchor"), whether the array form is
// accepted, and its fields in order.
template <class Fields>
struct Shape {
  std::string_view name;
  bool array_form;
  Fields fields;
};

template <class Fields>
constexpr Shape<Fields> shape(std::string_view name, bool array_form, Fields fields) {
  return {name, array_form, fields};
}

namespace detail {

std::string missing_field(std::string_view key, const Node& object);
std::string duplicate_field(const Node::Member& member);
std::string too_short(const Node& array, std::string_view name, std::size_t count);
std::string too_long(const Node& array, std::size_t count);

// Calls fn(index, field) for each field descriptor in order.
template <class Fields, class Fn>
void for_each_field(const Fields& fields, Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        std::size_t index = 0;
        (fn(index++, f), ...);
      },
      fields);
}

template <class Record, class Member>
Status read_member(Record& record, const Field<Record, Member>& f, const Node& value) {
  auto got = read<Member>(value);
  if (!got) return fail(std::move(got).error());
  record.*(f.member) = std::move(*got);
  return ok();
}

}  // namespace detail

// Reads `node` as a record of the given shape, starting from a default-constructed record (which holds
// the absent values of defaulted fields).
template <class Record, class Fields>
Result<Record> read_record(const Node& node, const Shape<Fields>& shape) {
  constexpr std::size_t count = std::tuple_size_v<Fields>;
  Record record{};
  Status status;

  if (node.kind == Node::Kind::object) {
    bool seen[count] = {};
    std::vector<std::string_view> keys;
    keys.reserve(node.members.size());
    for (const Node::Member& member : node.members) {
      if (std::find(keys.begin(), keys.end(), member.key) != keys.end()) {
        return fail(detail::duplicate_field(member));
      }
      keys.push_back(member.key);
      detail::for_each_field(shape.fields, [&](std::size_t index, const auto& f) {
        if (status && f.key == member.key) {
          seen[index] = true;
          status = detail::read_member(record, f, member.value);
        }
      });
      if (!status) return fail(std::move(status).error());
    }
    detail::for_each_field(shape.fields, [&](std::size_t index, const auto& f) {
      if (status && !seen[index] && f.presence == Presence::required) {
        status = fail(detail::missing_field(f.key, node));
      }
    });
    if (!status) return fail(std::move(status).error());
    return record;
  }

  if (node.kind == Node::Kind::array && shape.array_form) {
    const std::size_t given = node.items.size();
    std::size_t required = 0;
    detail::for_each_field(shape.fields, [&](std::size_t index, const auto& f) {
      if (f.presence == Presence::required) ++required;
      if (status && index < given) status = detail::read_member(record, f, node.items[index]);
    });
    if (!status) return fail(std::move(status).error());
    if (given < required) return fail(detail::too_short(node, shape.name, count));
    if (given > count) return fail(detail::too_long(node, count));
    return record;
  }

  return fail(invalid_type(node, fmt::format("struct {}", shape.name)));
}

// The record's JSON form: its fields in order, optional ones left out when they hold nothing.
template <class Record, class Fields>
json::Record write_record(const Record& record, const Shape<Fields>& shape) {
  json::Record out = json::Record::object();
  detail::for_each_field(shape.fields, [&](std::size_t, const auto& f) {
    const auto& value = record.*(f.member);
    if constexpr (detail::is_optional<std::decay_t<decltype(value)>>::value) {
      if (!value && f.presence == Presence::optional) return;
    }
    out[std::string(f.key)] = write(value);
  });
  return out;
}

}  // namespace quimbly::record_io
