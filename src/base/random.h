// Random names and secrets from the operating system's generator. Thread-safe.
#pragma once

#include <string>

namespace quimbly::random {

// `length` characters drawn uniformly from A-Z, a-z, 0-9.
std::string alphanumeric(std::size_t length);

// `bytes` random bytes as lower-case hexadecimal (2 × bytes characters); for secrets and tokens.
std::string hex(std::size_t bytes);

}  // namespace quimbly::random
