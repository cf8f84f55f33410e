#include "teaching/records.h"

namespace quimbly::teaching {

std::string_view Trigger::type() const {
  static constexpr std::array<std::string_view, 7> kTypes = {"clock", "every",  "random", "event",
                                                             "pet-idle", "idle", "active"};
  return kTypes[kind.index()];
}

}  // namespace quimbly::teaching
