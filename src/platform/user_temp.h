// This user's place for scratch files: the system's temporary folder and the user's numeric id. A
// folder there that only this user may use is named with the id, so that two users of one machine never
// share it. The program learns both once, at start (platform/linux/user_temp.h on Linux), and hands
// them to whoever keeps such a folder.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quimbly::platform {

struct UserTemp {
  std::filesystem::path dir;  // the temporary folder; empty when the system names none
  std::uint32_t user_id = 0;
};

}  // namespace quimbly::platform
