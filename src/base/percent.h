// Percent-decoding of URL parts: "%XX" becomes its byte; a "%" without two hexadecimal digits after it
// stays as it is (browsers read it the same way).
#pragma once

#include <string>
#include <string_view>

namespace quimbly::percent {

// `text` with every "%XX" decoded. With `plus_as_space` (query values in form encoding) a "+" is a
// space; an encoded "%2B" is still a plus.
std::string decoded(std::string_view text, bool plus_as_space = false);

}  // namespace quimbly::percent
