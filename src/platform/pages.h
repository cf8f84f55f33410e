// Where the pages' files come from: the packed resources only, never the disk or the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quimbly::platform {

// The packed resource a page asks for by `path` (relative to the page root, no leading slash):
// "<page>.html" and "assets/..." are the pages' own files, "locales/..." the locale registry and tables,
// "companion/services.json" the catalogue of model services, "companion/voices.json" that of speech
// services. Anything else is no page file (none).
std::optional<std::string> page_resource(std::string_view path);

// The media type a page file is served with, by its name's ending.
std::string_view page_content_type(std::string_view path);

// The Content-Security-Policy every page file is served with, whichever way it reaches a web view: only
// the program's own files (scripts, styles, fonts, images, and the data files pages read: the atlas
// contract, the locale tables) from the pages' own origin, and images as data URLs (the pet-file commands
// answer pictures that way). Nothing is fetched from anywhere else.
inline constexpr char kPageSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'self'; media-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace quimbly::platform
