// JSON for the whole program: strict reading of records, writing in the two forms the program uses.
//
// Two value types, because the program writes two kinds of objects differently:
//  - `json::Value` is a generic value. Its objects keep their keys in ascending byte order, so a generic
//    object is always written sorted ("kind", "status", "ticket").
//  - `json::Record` keeps members in the order they were set. Record writers build one member by member
//    in their field order, leaving out what their format omits. A Value placed into a Record keeps its
//    sorted order.
//
// Reading is strict: a duplicate key anywhere is refused ("duplicate field `x`"), syntax errors carry
// their line and column, whole numbers are told from fractions and range-checked per target type, and a
// record's missing required member is named ("missing field `x`"). Error texts follow one pattern:
//   invalid type: string "abc", expected a boolean
//   invalid value: integer `-1`, expected u32
//
// Writing never fails on text content: invalid UTF-8 in a string is written as U+FFFD.
// All functions are thread-safe; values are plain data.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quimbly::json {

using Value = nlohmann::json;
using Record = nlohmann::ordered_json;

// Parses a whole document. Errors: "duplicate field `<key>`" for a key repeated in one object, or the
// syntax error followed by " at line <L> column <C>" (both 1-based).
Result<Value> parse(std::string_view text);

// Pretty form for files: two spaces per level, ": " between key and value, `{}` and `[]` for empty
// containers, UTF-8 written as is, no newline after the last bracket.
std::string pretty(const Value& value);
std::string pretty(const Record& value);

// Compact form for pages and the wire: no white space at all.
std::string compact(const Value& value);
std::string compact(const Record& value);

// How a value shows in an error: `null`, `boolean `true``, `integer `5``, `floating point `1.5``,
// `string "abc"`, `sequence`, `map`.
std::string describe(const Value& value);

// "invalid type: <describe(value)>, expected <expected>".
std::string invalid_type(const Value& value, std::string_view expected);

// ---- Reading values by kind -------------------------------------------------------------------------
//
// `read<T>(value)` turns a JSON value into T or fails with the texts above. Supported: bool,
// std::string, every integer type (whole numbers only, range-checked), double (any number), Value,
// Record, std::optional<T> (null is empty), std::vector<T>, std::map<std::string, T>, and any type with
// a static `Result<T> T::from_json(const Value&)`.

template <class T>
Result<T> read(const Value& value);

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
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

template <class T>
concept HasFromJson = requires(const Value& v) {
  { T::from_json(v) } -> std::same_as<Result<T>>;
};

Result<std::int64_t> read_signed(const Value& value, std::string_view expected, std::int64_t min,
                                 std::int64_t max);
Result<std::uint64_t> read_unsigned(const Value& value, std::string_view expected, std::uint64_t max);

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
Result<T> read(const Value& value) {
  if constexpr (std::is_same_v<T, Value>) {
    return value;
  } else if constexpr (std::is_same_v<T, Record>) {
    return Record(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto n = detail::read_signed(value, detail::integer_name<T>(), std::numeric_limits<T>::min(),
                                 std::numeric_limits<T>::max());
    if (!n) return fail(std::move(n).error());
    return static_cast<T>(*n);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto n = detail::read_unsigned(value, detail::integer_name<T>(), std::numeric_limits<T>::max());
    if (!n) return fail(std::move(n).error());
    return static_cast<T>(*n);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return fail(invalid_type(value, "f64"));
    return value.get<T>();
  } else if constexpr (detail::is_optional<T>::value) {
    if (value.is_null()) return T{};
    auto inner = read<typename T::value_type>(value);
    if (!inner) return fail(std::move(inner).error());
    return T{std::move(*inner)};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    T out;
    out.reserve(value.size());
    for (const auto& element : value) {
      auto item = read<typename T::value_type>(element);
      if (!item) return fail(std::move(item).error());
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!value.is_object()) return fail(invalid_type(value, "a map"));
    T out;
    for (const auto& [key, element] : value.items()) {
      auto item = read<typename T::mapped_type>(element);
      if (!item) return fail(std::move(item).error());
      out.emplace(key, std::move(*item));
    }
    return out;
  } else if constexpr (detail::HasFromJson<T>) {
    return T::from_json(value);
  } else {
    static_assert(sizeof(T) == 0, "json::read: unsupported type");
  }
}

// ---- Reading records ------------------------------------------------------------------------------

// The members of one JSON object, read as a record's fields. Unknown members are ignored; callers that
// refuse them check `unknown_keys`.
class Fields {
 public:
  // Fails with "invalid type: <...>, expected <expected>" when the value is not an object.
  // `expected` names the record as in "struct Settings".
  static Result<Fields> of(const Value& value, std::string_view expected);

  // A required member: "missing field `<key>`" when absent; null is read as T (so it fails unless T
  // accepts null).
  template <class T>
  Result<T> get(std::string_view key) const {
    const Value* member = find(key);
    if (member == nullptr) return fail("missing field `{}`", key);
    return read<T>(*member);
  }

  // An optional member: absent or null gives an empty optional.
  template <class T>
  Result<std::optional<T>> maybe(std::string_view key) const {
    const Value* member = find(key);
    if (member == nullptr || member->is_null()) return std::optional<T>{};
    auto inner = read<T>(*member);
    if (!inner) return fail(std::move(inner).error());
    return std::optional<T>{std::move(*inner)};
  }

  // A member with a default: absent gives `fallback`; present (null included) is read as T.
  template <class T>
  Result<T> get_or(std::string_view key, T fallback) const {
    const Value* member = find(key);
    if (member == nullptr) return fallback;
    return read<T>(*member);
  }

  // The member, or null when absent. The pointer lives as long as the Value given to `of`.
  const Value* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }

  // Keys not in `known`, in ascending byte order.
  std::vector<std::string> unknown_keys(std::initializer_list<std::string_view> known) const;

  const Value& object() const { return *object_; }

 private:
  explicit Fields(const Value& object) : object_(&object) {}
  const Value* object_;
};

// Parses `text` and reads it with `read<T>`; a syntax or duplicate error comes first.
template <class T>
Result<T> read_text(std::string_view text) {
  auto value = parse(text);
  if (!value) return fail(std::move(value).error());
  return read<T>(*value);
}

}  // namespace quimbly::json
