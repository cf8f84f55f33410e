// The managed-state registry: the program's shared state objects, one per type, for the program's life.
//
// Each object is registered once and then found by its type (`registry.get<State>()`). A second
// registration of a type changes nothing (the first object stays). Looking up a type nobody registered
// is an error text, never a crash. Objects guard themselves (each has its own mutex); the registry only
// hands out shared pointers.
//
// Threads: every method may be called from any thread.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace quimbly::managed {

// The readable name of a type as the registry reports it: "State", "chat::Chat" (the program's own
// namespace left out).
std::string type_name(const std::type_info& type);

class Registry {
 public:
  // Registers `object` as the one `T`. False (and `object` dropped) when a `T` is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = objects_.try_emplace(std::type_index(typeid(T)), std::move(object));
    if (inserted) order_.push_back(type_name(typeid(T)));
    return inserted;
  }

  // The registered `T`. Error: "state `<type name>` is not managed".
  template <class T>
  Result<std::shared_ptr<T>> get() const {
    std::shared_lock lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return fail("state `{}` is not managed", type_name(typeid(T)));
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  template <class T>
  bool has() const {
    std::shared_lock lock(mutex_);
    return objects_.contains(std::type_index(typeid(T)));
  }

  // Type names in registration order.
  std::vector<std::string> names() const {
    std::shared_lock lock(mutex_);
    return order_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::any> objects_;
  std::vector<std::string> order_;
};

}  // namespace quimbly::managed
