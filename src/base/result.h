// Result<T>: a value or the error text that a page or caller sees.
//
// Every fallible operation of the program returns a Result. The error is a plain text, already in the
// form it is shown in (localized or fixed, as the operation documents); callers pass it on or wrap it.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quimbly {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

// The failure value of any Result: `return fail("no window `{}`", label);`.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

template <class... Args>
std::unexpected<std::string> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(fmt::format(format, std::forward<Args>(args)...));
}

inline Status ok() { return {}; }

}  // namespace quimbly

// Evaluates a Result expression; on failure returns its error from the enclosing function, otherwise
// yields the value. Works with Result<void> too (yields nothing).
//
// Use it only as a whole statement (`QUIMBLY_TRY(step());`), the whole initializer of one variable
// (`auto value = QUIMBLY_TRY(read());`) or the whole right side of an assignment to a plain name
// (`record.field = QUIMBLY_TRY(read());`). When it returns from inside a larger expression, GCC destroys
// nothing that expression had already built: the members of a braced initializer, the arguments of a
// call made so far. The layers tests refuse every other use.
#define QUIMBLY_TRY(...)                                           \
  ({                                                               \
    auto quimbly_try_result_ = (__VA_ARGS__);                      \
    if (!quimbly_try_result_.has_value())                          \
      return std::unexpected(std::move(quimbly_try_result_).error()); \
    std::move(quimbly_try_result_).value();                        \
  })
