#include "chat/tips.h"

#include <mutex>
#include <utility>

namespace quimbly::tips {
namespace {

std::mutex noticed_mutex;
std::vector<std::string> noticed_features;

}  // namespace

void noticed(std::string_view feature) {
  std::lock_guard guard(noticed_mutex);
  noticed_features.emplace_back(feature);
}

std::vector<std::string> take_noticed() {
  std::lock_guard guard(noticed_mutex);
  return std::exchange(noticed_features, {});
}

}  // namespace quimbly::tips
