// The data-directory guard and the first run.
//
// Before anything reads or writes user data, `check` makes sure the data directory is this program's
// own: the program runs under its own identifier, the directory is the one named after it, and neither
// the directory nor its main entries is a symbolic link that would lead into another copy of the data.
// On the very first run (no "settings.json" yet), `seed_first_run` writes the first settings so that a
// pet is active and shown: the first pet of the library, or the sample pet, stored first.
//
// Threads: called once by the setup hook on the main thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "core/window_configuration.h"

namespace quimbly::profile {

// Errors, at the first failure:
//   "文件中转集成小样的应用标识不符"   `identifier` is not exactly "app.quimbly.desktop"
//   "试玩数据路径不属于试玩版"         the data directory's last component is not the identifier
//   "试玩数据目录不能指向另一份数据"   the directory or its "pets", "settings.json", "brain", "library"
//                                    or "inbox" is a symbolic link
//   the system's text when an entry's own metadata cannot be read (a missing entry is fine)
Status check(std::string_view identifier, const std::filesystem::path& data_dir);

// Nothing when "settings.json" exists (even unreadable). Otherwise lists the library, stores the sample
// pet when it is empty, and writes the default settings with that pet active and visible. Errors: the
// system's text when the file's existence cannot be told, the library's, the store's, the write's.
// A failure leaves what was written before it; the next start tries again without storing the sample
// pet twice (it is then the library's first pet).
Status seed_first_run(const std::filesystem::path& data_dir);

}  // namespace quimbly::profile
