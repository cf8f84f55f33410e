/*
 * Turns a page's Base64 text into a chat picture by decoding it, re-encoding it as a PNG and
 * passing that to Picture::make.
 */
#include "chat_window/attached_picture.h"

#include "base/digest.h"
#include "base/image.h"
#include "capture_image/capture_image.h"
#include "locale/locale.h"

namespace quimbly::chat_window {

Result<chat_images::Picture> attached_picture(std::string_view base64) {
  // Checked on the text's length, before any memory goes into decoding an oversized picture.
  if (base64.size() > kMaxPictureBase64) return fail(locale::t("host.imageTooBig"));
  std::optional<std::string> bytes = digest::base64_decode(base64);
  if (!bytes) return fail(locale::t("host.imageBad"));
  auto picture = image::decode(*bytes, image::DEFAULT_MAX_PIXELS, image::kAnyFormat);
  if (!picture) return fail(locale::t("host.imageBad"));
  std::string png = QUIMBLY_TRY(capture_image::png(std::move(*picture)));
  return chat_images::Picture::make(std::move(png));
}

}  // namespace quimbly::chat_window
