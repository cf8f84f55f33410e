#include "base/data_url.h"

#include <fmt/format.h>

#include "base/digest.h"
#include "base/files.h"

namespace quimbly {

Result<std::string> data_url(const std::filesystem::path& path) {
  std::string bytes = QUIMBLY_TRY(files::read(path));
  std::string_view type = path.extension() == ".png" ? "image/png" : "image/webp";
  return fmt::format("data:{};base64,{}", type, digest::base64_encode(bytes));
}

std::string png_data_url(std::string_view png) { return "data:image/png;base64," + digest::base64_encode(png); }

}  // namespace quimbly
