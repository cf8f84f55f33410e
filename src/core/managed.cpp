/*
 * Turns a C++ type into the readable name used in the registry's errors and listings.
 */
#include "core/managed.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string_view>

namespace quimbly::managed {

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  constexpr std::string_view kOwn = "quimbly::";
  // Only a leading prefix is cut: `quimbly::chat::Chat` becomes `chat::Chat`, while a `quimbly::`
  // inside template arguments stays.
  if (name.starts_with(kOwn)) name.erase(0, kOwn.size());
  return name;
}

}  // namespace quimbly::managed
