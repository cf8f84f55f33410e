#include "platform/pages.h"

namespace quimbly::platform {

std::optional<std::string> page_resource(std::string_view path) {
  constexpr std::string_view kAssets = "assets/";
  constexpr std::string_view kLocales = "locales/";
  if (path == "index.html") return std::string("frontend/index.html");
  if (path.starts_with(kAssets) && path.size() > kAssets.size()) return "frontend/" + std::string(path);
  if (path.starts_with(kLocales) && path.size() > kLocales.size()) {
    return "apps/shared/locales/" + std::string(path.substr(kLocales.size()));
  }
  return std::nullopt;
}

}  // namespace quimbly::platform
