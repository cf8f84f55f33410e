// SHA-256 and Base64.
#include "base/digest.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace quimbly {
namespace {

TEST(Digest, Sha256MatchesKnownVectors) {
  EXPECT_EQ(digest::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest::hex(digest::sha256("abc")), digest::sha256_hex("abc"));
}

TEST(Digest, Base64RoundTripsEveryLengthAndRefusesGarbage) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"foobarba", "Zm9vYmFyYmE="}, {"foobarbaz", "Zm9vYmFyYmF6"},
      {"light work.!", "bGlnaHQgd29yay4h"}, {"Many hands make", "TWFueSBoYW5kcyBtYWtl"},
      {"The quick brown fox jumps over the lazy dog", "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw=="}};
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

TEST(Digest, Base64OfEveryLengthMatchesOpenSsl) {
  // The encoder takes wide steps while enough bytes remain and narrow ones after: every length up to
  // well past a few wide steps, with every byte value, must give what an independent encoder gives.
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 167 + 13) % 256));
  for (std::size_t size = 0; size <= bytes.size(); ++size) {
    std::string expected(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(size));
    expected.resize(static_cast<std::size_t>(written));
    ASSERT_EQ(digest::base64_encode(std::string_view(bytes).substr(0, size)), expected) << size;
  }
}

TEST(Digest, StrictBase64AcceptsOnlyThePaddedCanonicalForm) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9vYmFy", "foobar"},
      {"Zg", std::nullopt},         // padding left out
      {"Zm8", std::nullopt},
      {"Zh==", std::nullopt},       // stray bits after the last byte
      {"Zm9=", std::nullopt},
      {"Zg=a", std::nullopt},       // "=" inside
      {"Zm9v====", std::nullopt},   // padding beyond a whole group
      {"====", std::nullopt},
      {"Zm9v\nZm8", std::nullopt},  // white space
      {"Zm-v", std::nullopt},       // the URL alphabet
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(digest::base64_decode_strict(text), bytes) << text;
}

}  // namespace
}  // namespace quimbly
