// Digests, encodings, random names and UTF-8 helpers.
#include <set>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/random.h"
#include "base/utf8.h"

namespace quimbly {
namespace {

TEST(Digest, Sha256MatchesKnownVectors) {
  EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, Base64RoundTripsEveryLengthAndRefusesGarbage) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(digest::base64_encode(plain), encoded);
    EXPECT_EQ(digest::base64_decode(encoded), plain);
  }
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  EXPECT_EQ(digest::base64_decode(digest::base64_encode(binary)), binary);
  EXPECT_FALSE(digest::base64_decode("Zm9v!").has_value());
  EXPECT_FALSE(digest::base64_decode("Z").has_value());
}

TEST(Random, AlphanumericNamesUseOnlyLettersAndDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto name = random::alphanumeric(6);
    ASSERT_EQ(name.size(), 6u);
    for (char c : name) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
    seen.insert(name);
  }
  EXPECT_GT(seen.size(), 190u);
  EXPECT_EQ(random::hex(16).size(), 32u);
}

TEST(Utf8, CountsAndSlicesByCharacters) {
  EXPECT_EQ(utf8::count("abc"), 3u);
  EXPECT_EQ(utf8::count("小猫咪"), 3u);
  EXPECT_EQ(utf8::count("a😀b"), 3u);
  EXPECT_EQ(utf8::slice("小猫咪", 1, 1), "猫");
  EXPECT_EQ(utf8::slice("a😀b", 1), "😀b");
  EXPECT_EQ(utf8::slice("abc", 5, 2), "");
  EXPECT_EQ(utf8::truncate("小猫咪", 2), "小猫");
  // A broken sequence counts as one character per byte and is never split into nonsense.
  EXPECT_EQ(utf8::count("a\xFF" "b"), 3u);
  EXPECT_EQ(utf8::count("\xE5\xB0"), 2u);  // truncated 3-byte sequence
  EXPECT_FALSE(utf8::is_valid("\xED\xA0\x80"));  // a lone surrogate
  EXPECT_FALSE(utf8::is_valid("\xC0\xAF"));       // an overlong slash
  EXPECT_EQ(utf8::sanitize("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8::trim("\u3000 小猫 \n"), "小猫");
  EXPECT_EQ(utf8::trim("   "), "");
}

}  // namespace
}  // namespace quimbly
