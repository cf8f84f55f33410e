// Which kept bus address still answers: a second start of the program meets the first on its bus only
// while a listener accepts connections there; a bus that ended (its socket gone or no longer listening)
// leaves the second start to begin a bus of its own.
#include "platform/linux/session_bus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace quimbly::platform::linux_ {
namespace {

// A Unix socket listening at `name` (in the abstract namespace with `abstract`) until it goes.
struct Listener {
  Listener(const std::string& name, bool abstract) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(where.sun_path + offset, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
    listening = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), length) == 0 && ::listen(fd, 4) == 0;
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  bool listening = false;
};

TEST(SessionBusTest, AKeptAddressAnswersOnlyWhileItsSocketListens) {
  testing::TempDir dir;
  const std::string path = (dir / "bus socket").string();
  const std::string abstract = "quimbly-test-bus-" + std::to_string(::getpid());
  Listener on_path(path, false);
  Listener in_abstract(abstract, true);
  ASSERT_TRUE(on_path.listening && in_abstract.listening);
  std::string escaped_path = path;
  escaped_path.replace(escaped_path.find(' '), 1, "%20");
  struct Case {
    std::string address;
    bool answers;
  };
  const Case cases[] = {
      {"unix:path=" + escaped_path + ",guid=0123", true},
      {"unix:abstract=" + abstract + ",guid=0123", true},
      // The first entry that can be reached counts; a transport other than unix is never tried.
      {"tcp:host=127.0.0.1,port=1;unix:abstract=" + abstract, true},
      {"unix:guid=0123,path=" + escaped_path, true},
      {"unix:path=" + (dir / "gone").string(), false},
      {"unix:abstract=" + abstract + "-gone", false},
      {"tcp:host=127.0.0.1,port=1", false},
      {"", false},
      {"unix:path=%zz", false},
  };
  for (const Case& row : cases) EXPECT_EQ(bus_answers(row.address), row.answers) << row.address;
}

}  // namespace
}  // namespace quimbly::platform::linux_
