// Files as data URLs, the form in which pages receive pictures.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/result.h"

namespace quimbly {

// "data:" + media type + ";base64," + the file's bytes in standard Base64 (padded). The media type is
// "image/png" when the extension is exactly "png" and "image/webp" for every other path. Error: the
// system's text when the file cannot be read.
Result<std::string> data_url(const std::filesystem::path& path);

// The same for a file that may hold at most `max_bytes`, read with `files::read_bounded`: the size is
// checked before anything is read, and anything but a regular file (a final symbolic link included) is
// refused. Errors: `refusals.too_big`, `refusals.not_file`, the system's text.
Result<std::string> data_url(const std::filesystem::path& path, std::uint64_t max_bytes,
                             const files::Refusals& refusals = {});

// "data:image/png;base64," + `png` in standard Base64 (padded): a PNG held in memory.
inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
std::string png_data_url(std::string_view png);

}  // namespace quimbly
