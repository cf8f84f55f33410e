// The preferred languages of a Linux session, read the way gettext reads them, as a source for
// `locale::set_preferred_languages_source`. Only `main` installs it; the rest of the program never reads
// the environment.
#pragma once

#include <string>

namespace quimbly::platform::linux_ {

// The session's languages, most preferred first, joined by ",": the entries of LANGUAGE (a ":"-separated
// list), then the messages locale (the first non-empty of LC_ALL, LC_MESSAGES and LANG), for example
// "zh_TW:en" with LANG=zh_TW.UTF-8 gives "zh_TW,en,zh_TW.UTF-8". When the messages locale is unset or
// the plain "C" or "POSIX" locale (C.UTF-8 included), gettext ignores LANGUAGE and so does this: the
// result is empty. "C" and "POSIX" entries of LANGUAGE are skipped. Never fails; reads the environment each call.
std::string session_languages();

}  // namespace quimbly::platform::linux_
