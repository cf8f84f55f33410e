#include "base/json.h"

namespace quimbly::json {
namespace {

template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string pretty(const Value& value) { return dump(value, 2); }
std::string pretty(const Record& value) { return dump(value, 2); }
std::string compact(const Value& value) { return dump(value, -1); }
std::string compact(const Record& value) { return dump(value, -1); }

}  // namespace quimbly::json
