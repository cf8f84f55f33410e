/*
 * Looks up the temporary folder without throwing; a failed lookup leaves an empty path beside the
 * user id.
 */
#include "platform/linux/user_temp.h"

#include <unistd.h>

#include <system_error>

namespace quimbly::platform {

UserTemp user_temp() {
  std::error_code error;
  auto dir = std::filesystem::temp_directory_path(error);
  if (error) dir.clear();
  return UserTemp{.dir = std::move(dir), .user_id = static_cast<std::uint32_t>(::getuid())};
}

}  // namespace quimbly::platform
