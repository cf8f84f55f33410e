// The page link as a QR code: error correction M, the smallest version that holds the link, drawn as a
// standalone SVG document whose dark modules take the surrounding text colour ("currentColor") and whose
// light ones are transparent, without a quiet zone (the bubble gives it room). One module is
// ceil(180 / (modules + 8)) pixels, at least 1.
#pragma once

#include <string>
#include <string_view>

namespace quimbly::phone {

// The SVG text, or "" when the text cannot be encoded.
std::string qr_svg(std::string_view text);

}  // namespace quimbly::phone
