// Built into the platform library rather than platform/linux's (see platform/module.cmake): every layer
// names its threads, and only this file may call the system to do it.
#include "platform/thread_name.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/files.h"

namespace quimbly::platform {
namespace {

// `name` cut to the 15 bytes the system keeps, back to the start of a UTF-8 character when the cut fell
// inside one.
std::string fitted(std::string_view name) {
  constexpr std::size_t kLongest = 15;
  std::string kept(name.substr(0, kLongest));
  if (name.size() > kLongest) {
    while (!kept.empty() && (static_cast<unsigned char>(name[kept.size()]) & 0xC0) == 0x80) kept.pop_back();
  }
  return kept;
}

}  // namespace

void name_this_thread(std::string_view name) { ::pthread_setname_np(::pthread_self(), fitted(name).c_str()); }

void name_threads_started_before_main(std::string_view name) {
  auto own_name = files::read_bounded("/proc/self/comm", 64);
  if (!own_name) return;
  const std::string self = std::to_string(::gettid());
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (task.path().filename() == self) continue;
    auto comm = files::read_bounded(task.path() / "comm", 64);
    if (!comm || *comm != *own_name) continue;
    const int fd = ::open((task.path() / "comm").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)files::write_all(fd, fitted(name));
    ::close(fd);
  }
}

}  // namespace quimbly::platform
