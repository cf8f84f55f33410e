/*
 * Answers two unrelated questions about the user. The languages come from calling the source
 * afresh each time and splitting its answer, with no use of the X connection. The idle time is
 * asked of the server under the query lock, if the constructor found the extension.
 */
#include "platform/x11/user_info.h"

#include "platform/x11/connection.h"

#include <X11/extensions/scrnsaver.h>

namespace quimbly::platform::x11 {

X11UserInfo::X11UserInfo(Connection& connection, LanguagesSource languages)
    : connection_(connection), languages_(std::move(languages)) {
  auto lock = connection.lock_query();
  int event_base = 0;
  int error_base = 0;
  has_screensaver_ = XScreenSaverQueryExtension(connection.query(), &event_base, &error_base);
}

std::vector<std::string> X11UserInfo::preferred_languages() const {
  std::vector<std::string> languages;
  if (!languages_) return languages;
  const std::string joined = languages_();
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t end = joined.find(',', start);
    if (end == std::string::npos) end = joined.size();
    // Empty pieces are skipped: "en,,de" gives "en" (0 to 2), nothing at 3, then "de" (4 to 6),
    // and `start` becomes 7, which ends the loop.
    if (end > start) languages.push_back(joined.substr(start, end - start));
    start = end + 1;
  }
  return languages;
}

std::optional<double> X11UserInfo::idle_seconds() const {
  if (!has_screensaver_) return std::nullopt;
  auto lock = connection_.lock_query();
  ::Display* display = connection_.query();
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return std::nullopt;
  // Stays empty when the query fails, so that an unknown idle time is not taken for 0 seconds.
  std::optional<double> seconds;
  if (XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) {
    // The server counts in milliseconds: 1500 becomes 1.5.
    seconds = static_cast<double>(info->idle) / 1000.0;
  }
  XFree(info);
  return seconds;
}

}  // namespace quimbly::platform::x11
