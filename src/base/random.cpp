#include "base/random.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <openssl/rand.h>

namespace quimbly::random {
namespace {

void fill(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    // The system generator is gone; nothing sensible can continue without it.
    throw std::runtime_error("random generator unavailable");
  }
}

}  // namespace

std::string alphanumeric(std::size_t length) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(length);
  // One draw for the whole name (plus room for the few bytes that are dropped), refilled if needed.
  std::vector<unsigned char> bytes(length + length / 4 + 4);
  while (out.size() < length) {
    fill(bytes.data(), bytes.size());
    for (unsigned char byte : bytes) {
      // 248 = 4 × 62: dropping larger bytes keeps every character equally likely.
      if (byte < 248) out.push_back(kChars[byte % 62]);
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  fill(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace quimbly::random
