// The one JSON reader of the program. Every text from outside (files, page calls, brain lines, package
// descriptions) and every value a page sends is read here, strictly, with the place of every failure
// when the JSON was text ("missing field `id` at line 3 column 1").
//
// Reading goes through one tree, `Node`. Text is parsed into it with the place of every value; a value
// already in memory (`json::Value`, a command argument) is converted into it without places. Records
// are read from the tree, so a record is described once and reads the same from either source; only
// the error texts differ (the position suffix, and the text for an over-long array form).
// `json::parse` (json.h) parses text straight into a generic value with the same parser.
//
// Limits, checked while reading and before anything deeper is built:
//  - at most 128 nested arrays and objects: "recursion limit exceeded". No function here recurses
//    deeper than that, so no input can exhaust the stack.
//  - a number too large for a double: "number out of range"; one too small to tell from zero reads as
//    zero; a whole number past 64 bits reads as a double, as other JSON readers do.
//  - strings must be valid UTF-8.
//
// Syntax errors: "EOF while parsing a value", "EOF while parsing a string", "EOF while parsing a list",
// "EOF while parsing an object", "expected value", "expected ident", "expected `:`", "expected `,` or
// `]`", "expected `,` or `}`", "key must be a string", "trailing comma", "trailing characters",
// "invalid number", "number out of range", "invalid escape", "invalid unicode code point", "lone
// leading surrogate in hex escape", "control character (\u0000-\u001F) found while parsing a string",
// "recursion limit exceeded".
//
// The one set of kind and range texts:
//   invalid type: <found>, expected <expected>   found: `null`, `boolean `true``, `integer `5``,
//                                                `floating point `1.5``, `string "abc"`, `sequence`,
//                                                `map`; expected: "a boolean", "a string", "u8" ..
//                                                "u64", "i8" .. "i64", "f64", "a sequence", "a map",
//                                                "struct <Name>"
//   invalid value: integer `<n>`, expected <u8 .. u64, i8 .. i64>   a whole number out of range; a
//                                                number with a fraction or an exponent is no whole number
//   missing field `<key>`                        a required member is absent
//   duplicate field `<key>`                      a key given twice in one object, anywhere
//   invalid length <n>, expected struct <Name> with <count> elements   an array form too short
//   trailing characters (text) / invalid length <n>, expected fewer elements in array (value)
//                                                an array form too long
// From text, each of these ends with " at line <L> column <C>" (both 1-based, columns count bytes).
// The first failure ends the read; no partial record comes back.
//
// Pure functions and plain values: any thread may use them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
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

namespace quimbly::json {

// Deepest nesting of arrays and objects that is read; one level more is refused.
inline constexpr int kMaxDepth = 128;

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
  std::int64_t integer = 0;            // Kind::integer: a whole number below zero, or "-0"
  std::uint64_t unsigned_integer = 0;  // Kind::unsigned_integer: a whole number of zero or more
  double floating = 0;
  // A number read from text: the number as written ("340282366920938463463374607431768211455"), so
  // that a whole number past 64 bits, which reads as a double, can still be read exactly.
  std::string number_text;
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

// Parses a whole text into a tree: one JSON value, then nothing but white space. Errors: the syntax
// errors above, each followed by " at line <L> column <C>". Repeated keys are kept.
Result<Node> parse_node(std::string_view text);

// The same value as a tree without positions. Error: "recursion limit exceeded" past 128 nested
// levels, as for text, so that a deep value built elsewhere cannot exhaust the stack.
Result<Node> node_of(const Value& value);

// The tree as a generic value. Error: "duplicate field `<key>`" (with its position) for a key given
// twice in one object, since a generic value keeps one member per key.
Result<Value> to_value(const Node& node);

// How a node shows in an error: `null`, `boolean `true``, `integer `5``, `floating point `1.5``,
// `string "abc"`, `sequence`, `map`.
std::string describe(const Node& node);

// `message`, followed by " at line <L> column <C>" when `where` is known.
std::string located(std::string message, const std::optional<Position>& where);

// "invalid type: <describe(node)>, expected <expected>", located where the reader stopped on the node:
// at the bracket of a container, after a scalar.
std::string invalid_type(const Node& node, std::string_view expected);

// "invalid value: integer `<n>`, expected <expected>", located after the number.
std::string invalid_integer(const Node& node, std::string_view expected);

// A whole number of 0 to 2^128 - 1 read exactly, also past 64 bits (from text only: a value in memory
// holds no wider number). Errors: "invalid type: <...>, expected u128" for anything but a whole number
// of zero or more, "invalid value: integer `<n>`, expected u128" past the range.
Result<unsigned __int128> read_whole128(const Node& node);

// ---- Reading by kind ---------------------------------------------------------------------------------
//
// `read<T>(node)` turns a node into T or fails with the texts above. Supported: bool, std::string,
// every integer type (whole numbers only, range-checked), double and float (any number, whole ones
// included), json::Value, json::Record, std::optional<T> (null gives none), std::vector<T>,
// std::array<T, N> (exactly N elements: "invalid length <n>, expected an array of <N> elements"),
// std::map<std::string, T> (a repeated key is refused), and every type with a static
// `Result<T> T::from_node(const Node&)`.
//
// `read<T>(value)` reads a value from memory the same way (no positions in the errors); a json::Value
// or json::Record is taken as it is. `read_text<T>(text)` parses and reads; a syntax error comes first.

template <class T>
Result<T> read(const Node& node);

template <class T>
Result<T> read(const Value& value);

template <class T>
Result<T> read_text(std::string_view text) {
  auto node = parse_node(text);
  if (!node) return fail(std::move(node).error());
  return read<T>(*node);
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T>
concept HasFromNode = requires(const Node& node) {
  { T::from_node(node) } -> std::same_as<Result<T>>;
};

Result<std::int64_t> read_signed(const Node& node, std::string_view expected, std::int64_t min, std::int64_t max);
Result<std::uint64_t> read_unsigned(const Node& node, std::string_view expected, std::uint64_t max);
Result<double> read_number(const Node& node);
std::string duplicate_field(const NodeMember& member);
std::string wrong_length(const Node& array, std::size_t count);

// The first member whose key an earlier member already has, or null.
const NodeMember* first_repeated(const Node& object);

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else return "u64";
}

}  // namespace detail

template <class T>
Result<T> read(const Node& node) {
  using Kind = Node::Kind;
  if constexpr (std::is_same_v<T, Value>) {
    return to_value(node);
  } else if constexpr (std::is_same_v<T, Record>) {
    auto value = to_value(node);
    if (!value) return fail(std::move(value).error());
    return Record(*value);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (node.kind != Kind::boolean) return fail(invalid_type(node, "a boolean"));
    return node.boolean;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (node.kind != Kind::string) return fail(invalid_type(node, "a string"));
    return node.string;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto n = detail::read_signed(node, detail::integer_name<T>(), std::numeric_limits<T>::min(),
                                 std::numeric_limits<T>::max());
    if (!n) return fail(std::move(n).error());
    return static_cast<T>(*n);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto n = detail::read_unsigned(node, detail::integer_name<T>(), std::numeric_limits<T>::max());
    if (!n) return fail(std::move(n).error());
    return static_cast<T>(*n);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto n = detail::read_number(node);
    if (!n) return fail(std::move(n).error());
    return static_cast<T>(*n);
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
  } else if constexpr (detail::is_array<T>::value) {
    if (node.kind != Kind::array) return fail(invalid_type(node, "a sequence"));
    T out{};
    if (node.items.size() != out.size()) return fail(detail::wrong_length(node, out.size()));
    for (std::size_t i = 0; i < out.size(); ++i) {
      auto item = read<typename T::value_type>(node.items[i]);
      if (!item) return fail(std::move(item).error());
      out[i] = std::move(*item);
    }
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    if (node.kind != Kind::object) return fail(invalid_type(node, "a map"));
    T out;
    for (const NodeMember& member : node.members) {
      auto item = read<typename T::mapped_type>(member.value);
      if (!item) return fail(std::move(item).error());
      if (!out.emplace(member.key, std::move(*item)).second) return fail(detail::duplicate_field(member));
    }
    return out;
  } else if constexpr (detail::HasFromNode<T>) {
    return T::from_node(node);
  } else {
    static_assert(sizeof(T) == 0, "json::read: unsupported type");
  }
}

template <class T>
Result<T> read(const Value& value) {
  if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (std::is_same_v<T, Record>) {
    return Record(value);
  } else {
    auto node = node_of(value);
    if (!node) return fail(std::move(node).error());
    return read<T>(*node);
  }
}

// ---- Reading records by hand ------------------------------------------------------------------------

// The members of one JSON object, read as a record's fields, for records whose rules a field list
// (below) cannot say. Unknown members are ignored.
class Fields {
 public:
  // Fails with "invalid type: <...>, expected <expected>" when the node is not an object, and with
  // "duplicate field `<key>`" at the first repeated key. `expected` names the record ("struct
  // Settings"). The node must outlive the Fields.
  static Result<Fields> of(const Node& node, std::string_view expected);

  // A required member: "missing field `<key>`" (located at the end of the object) when absent; null is
  // read as T (so it fails unless T accepts null).
  template <class T>
  Result<T> get(std::string_view key) const {
    const Node* member = find(key);
    if (member == nullptr) return fail(missing(key));
    return read<T>(*member);
  }

  // An optional member: absent or null gives an empty optional.
  template <class T>
  Result<std::optional<T>> maybe(std::string_view key) const {
    const Node* member = find(key);
    if (member == nullptr || member->kind == Node::Kind::null) return std::optional<T>{};
    auto inner = read<T>(*member);
    if (!inner) return fail(std::move(inner).error());
    return std::optional<T>{std::move(*inner)};
  }

  // A member with a default: absent gives `fallback`; present (null included) is read as T.
  template <class T>
  Result<T> get_or(std::string_view key, T fallback) const {
    const Node* member = find(key);
    if (member == nullptr) return fallback;
    return read<T>(*member);
  }

  // The member's value, or null when absent.
  const Node* find(std::string_view key) const;

 private:
  explicit Fields(const Node& object) : object_(&object) {}
  std::string missing(std::string_view key) const;
  const Node* object_;
};

// ---- Writing by kind ---------------------------------------------------------------------------------
//
// `write(value)` supports the kinds `read` does (an optional that holds nothing is null; a map is an
// object in the map's order) and every type with a free `json::Record to_json(const T&)` found by
// argument-dependent lookup.

template <class T>
Record write(const T& value) {
  if constexpr (std::is_same_v<T, Value>) {
    return Record(value);
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Record(value);
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return Record(nullptr);
    return write(*value);
  } else if constexpr (detail::is_vector<T>::value || detail::is_array<T>::value) {
    Record out = Record::array();
    for (const auto& element : value) out.push_back(write(element));
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    Record out = Record::object();
    for (const auto& [key, element] : value) out[key] = write(element);
    return out;
  } else {
    return to_json(value);
  }
}

// ---- Records described by their fields -----------------------------------------------------------
//
// A record type describes its JSON form once, as a tuple of `field(...)` descriptors in the order of its
// members; `read_record` and `write_record` do the rest:
//   - keys match exactly; a key the record does not define is skipped whatever its value, or, in a
//     closed record, refused: "unknown field `<key>`, expected one of `<key>`, `<key>`" (or "expected
//     `<key>`" for a record of one field), located at the key;
//   - a key given twice in one object: "duplicate field `<key>`";
//   - a required field that is absent: "missing field `<key>`" (the first one in field order);
//   - a value of the wrong kind, or a whole number out of range: the texts of `read`;
//   - where the record allows it, the array form holding the field values in field order; too short:
//     "invalid length <n>, expected struct <Name> with <count> elements"; too long: "trailing
//     characters" (text) or "invalid length <n>, expected fewer elements in array" (value);
//   - anything but an object (or an allowed array): "invalid type: <found>, expected struct <Name>".
// Writing builds a `json::Record` in field order, leaving out optional fields that hold nothing.

// What a field takes when its key is absent, and how it is written.
enum class Presence {
  required,       // absent: "missing field `<key>`"; always written
  optional,       // a std::optional; absent or null: none; written only when it holds a value
  optional_null,  // a std::optional; absent or null: none; always written, null when none
  defaulted,      // absent: the value the record's default constructor gives it; always written
};

template <class Owner, class Member>
struct Field {
  std::string_view key;
  Member Owner::*member;
  Presence presence;
  // Reads the member's value in place of `read<Member>`, for a field whose value follows rules of its
  // own; null for the usual reading.
  Result<Member> (*reader)(const Node&) = nullptr;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view key, Member Owner::*member,
                                     Presence presence = Presence::required,
                                     Result<Member> (*reader)(const Node&) = nullptr) {
  return {key, member, presence, reader};
}

// What a record does with a key it does not define.
enum class Unknown {
  skip,    // open: the member is ignored whatever its value
  refuse,  // closed: "unknown field `<key>`, expected ..."
};

// The JSON form of a record: its short name for messages ("GazeAnchor"), whether the array form is
// accepted, its fields in order, and whether it is open or closed.
template <class FieldList>
struct Shape {
  std::string_view name;
  bool array_form;
  FieldList fields;
  Unknown unknown = Unknown::skip;
};

template <class FieldList>
constexpr Shape<FieldList> shape(std::string_view name, bool array_form, FieldList fields,
                                 Unknown unknown = Unknown::skip) {
  return {name, array_form, fields, unknown};
}

namespace detail {

std::string missing_field(std::string_view key, const Node& object);
std::string too_short(const Node& array, std::string_view name, std::size_t count);
std::string too_long(const Node& array, std::size_t count);
std::string unknown_field(const NodeMember& member, const std::vector<std::string_view>& expected);

// Calls fn(index, field) for each field descriptor in order.
template <class FieldList, class Fn>
void for_each_field(const FieldList& fields, Fn&& fn) {
  std::apply(
      [&](const auto&... f) {
        std::size_t index = 0;
        (fn(index++, f), ...);
      },
      fields);
}

template <class Owner, class Member>
Status read_member(Owner& record, const Field<Owner, Member>& f, const Node& value) {
  auto got = f.reader != nullptr ? f.reader(value) : read<Member>(value);
  if (!got) return fail(std::move(got).error());
  record.*(f.member) = std::move(*got);
  return ok();
}

}  // namespace detail

// Reads `node` as a record of the given shape, starting from a default-constructed record (which holds
// the absent values of defaulted fields).
template <class Owner, class FieldList>
Result<Owner> read_record(const Node& node, const Shape<FieldList>& shape) {
  constexpr std::size_t count = std::tuple_size_v<FieldList>;
  Owner record{};
  Status status;

  if (node.kind == Node::Kind::object) {
    bool seen[count] = {};
    std::vector<std::string_view> keys;
    keys.reserve(node.members.size());
    for (const NodeMember& member : node.members) {
      if (std::find(keys.begin(), keys.end(), member.key) != keys.end()) {
        return fail(detail::duplicate_field(member));
      }
      keys.push_back(member.key);
      bool known = false;
      detail::for_each_field(shape.fields, [&](std::size_t index, const auto& f) {
        if (status && f.key == member.key) {
          known = true;
          seen[index] = true;
          status = detail::read_member(record, f, member.value);
        }
      });
      if (!status) return fail(std::move(status).error());
      if (!known && shape.unknown == Unknown::refuse) {
        std::vector<std::string_view> expected;
        detail::for_each_field(shape.fields, [&](std::size_t, const auto& f) { expected.push_back(f.key); });
        return fail(detail::unknown_field(member, expected));
      }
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
template <class Owner, class FieldList>
Record write_record(const Owner& record, const Shape<FieldList>& shape) {
  Record out = Record::object();
  detail::for_each_field(shape.fields, [&](std::size_t, const auto& f) {
    const auto& value = record.*(f.member);
    if constexpr (detail::is_optional<std::decay_t<decltype(value)>>::value) {
      if (!value && f.presence == Presence::optional) return;
    }
    out[std::string(f.key)] = write(value);
  });
  return out;
}

}  // namespace quimbly::json
