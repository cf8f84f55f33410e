#include "teaching/pet_lock.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quimbly::teaching {

std::unique_lock<std::mutex> lock_pet(std::string_view pet_id) {
  // The pets' locks live as long as the program: a mutex freed while another thread waited on it would
  // be a use after free, and a user has few pets.
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> registry;
  std::mutex* pet_lock = nullptr;
  {
    std::lock_guard guard(registry_lock);
    auto found = registry.find(pet_id);
    if (found == registry.end()) found = registry.emplace(std::string(pet_id), std::make_unique<std::mutex>()).first;
    pet_lock = found->second.get();
  }
  return std::unique_lock(*pet_lock);
}

}  // namespace quimbly::teaching
