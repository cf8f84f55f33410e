/*
 * Turns pictures into Base64 data URLs, from a file or from a PNG already in memory. Both file
 * forms share one encoder and return a read error before anything is encoded.
 */
#include "base/data_url.h"

#include <fmt/format.h>

#include "base/digest.h"
#include "base/files.h"

namespace quimbly {

namespace {

std::string encoded(const std::filesystem::path& path, std::string_view bytes) {
  std::string_view type = path.extension() == ".png" ? "image/png" : "image/webp";
  return fmt::format("data:{};base64,{}", type, digest::base64_encode(bytes));
}

}  // namespace

Result<std::string> data_url(const std::filesystem::path& path) {
  auto bytes = QUIMBLY_TRY(files::read(path));
  return encoded(path, bytes);
}

Result<std::string> data_url(const std::filesystem::path& path, std::uint64_t max_bytes,
                             const files::Refusals& refusals) {
  auto bytes = QUIMBLY_TRY(files::read_bounded(path, max_bytes, refusals));
  return encoded(path, bytes);
}

std::string png_data_url(std::string_view png) {
  // Allocates the final length once and encodes straight into place behind the prefix, without a
  // temporary string: 3 bytes of input need 22 + 4 = 26 characters.
  std::string out(kPngDataUrlPrefix.size() + digest::base64_size(png.size()), '=');
  out.replace(0, kPngDataUrlPrefix.size(), kPngDataUrlPrefix);
  digest::base64_encode_to(png, out.data() + kPngDataUrlPrefix.size());
  return out;
}

}  // namespace quimbly
