#include "platform/pages.h"

namespace quimbly::platform {

std::optional<std::string> page_resource(std::string_view path) {
  constexpr std::string_view kAssets = "assets/";
  constexpr std::string_view kLocales = "locales/";
  // The pages themselves sit at the root of the set, one per kind of window.
  if (path.ends_with(".html") && path.size() > 5 && path.find('/') == std::string_view::npos) {
    return "frontend/" + std::string(path);
  }
  // The model services of the catalogue, for the lists the pages offer.
  if (path == "companion/services.json") return std::string("resources/companion/services.json");
  if (path == "companion/voices.json") return std::string("resources/companion/voices.json");
  if (path.starts_with(kAssets) && path.size() > kAssets.size()) return "frontend/" + std::string(path);
  if (path.starts_with(kLocales) && path.size() > kLocales.size()) {
    return "apps/shared/locales/" + std::string(path.substr(kLocales.size()));
  }
  return std::nullopt;
}

std::string_view page_content_type(std::string_view path) {
  auto ends = [&](std::string_view suffix) { return path.ends_with(suffix); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".webp")) return "image/webp";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

}  // namespace quimbly::platform
