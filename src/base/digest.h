// Digests and encodings: SHA-256 and standard Base64 (with padding). Thread-safe, pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quimbly::digest {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 of the bytes, as its 32 bytes (for storing as a key).
Sha256 sha256(std::string_view bytes);

// The bytes as lower-case hexadecimal, two digits per byte.
std::string hex(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(std::string_view bytes);

// Standard alphabet, padded with "=".
std::string base64_encode(std::string_view bytes);

// How many characters `base64_encode` writes for `bytes` bytes.
constexpr std::size_t base64_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// `base64_encode` written to the base64_size(bytes.size()) characters at `out`, for a caller that puts
// the text straight into a buffer of its own.
void base64_encode_to(std::string_view bytes, char* out);

// Standard alphabet; padding optional, white space refused. Empty when the text is not Base64.
std::optional<std::string> base64_decode(std::string_view text);

// Standard alphabet with the "=" padding required (a length that is a multiple of 4) and the unused
// bits of the last group zero, so each byte string has exactly one accepted text. Empty when the text
// is anything else.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace quimbly::digest
