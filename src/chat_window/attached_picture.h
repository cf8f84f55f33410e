// The picture a question from the chat panel carries: the pasted or picked picture, in whatever format
// the page sent it, made into the PNG that is stored and sent to the brain. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "chat_images/chat_images.h"

namespace quimbly::chat_window {

// The most Base64 characters a pasted picture may have: 15 MiB of picture data.
inline constexpr std::size_t kMaxPictureBase64 = 20'971'520;

// The chat picture of `base64` (standard Base64 of a PNG, WebP, JPEG, GIF or BMP file): decoded, its
// longest side reduced to at most 1568 pixels (`capture_image::png`) and made a chat picture from that
// PNG. Errors (localized): "host.imageTooBig" over kMaxPictureBase64 characters; "host.imageBad" when
// the text is not Base64 or its bytes are not a picture the decoder reads; then `capture_image::png`'s
// and `chat_images::Picture::make`'s.
Result<chat_images::Picture> attached_picture(std::string_view base64);

}  // namespace quimbly::chat_window
