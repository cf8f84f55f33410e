// Percent-encoding of URL parts. Decoding: "%XX" becomes its byte; a "%" without two hexadecimal digits
// after it stays as it is (browsers read it the same way). Encoding: a file path written as the path of
// a file URL.
#pragma once

#include <string>
#include <string_view>

namespace quimbly::percent {

// `text` with every "%XX" decoded. With `plus_as_space` (query values in form encoding) a "+" is a
// space; an encoded "%2B" is still a plus.
std::string decoded(std::string_view text, bool plus_as_space = false);

// `path` as a URL path: letters, digits, "-", ".", "_", "~" and "/" stay; every other byte (a space, a
// "%", each byte of a non-ASCII character, a byte that is not UTF-8 at all) becomes "%XX" in upper-case
// hexadecimal. `decoded` gives the path back byte for byte.
std::string encoded_path(std::string_view path);

}  // namespace quimbly::percent
