// A child for the upgrade tests: runs the data-layout upgrade of a `brain` folder and stops at one
// named point of it, where the test kills it. At that point it prints "at <point>", flushed, and then
// waits on its standard input, which the test keeps open until the kill (should the test go away
// first, the input ends and the child exits with 3). Without reaching the point it prints
// "done <companion directory>" or the upgrade's error on standard error (exit 1).
// Usage: migrate_upgrader <brain folder> <point>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "companion/migrate/migrate.h"

using namespace quimbly;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string stop = argv[2];
  companion::migrate::detail::set_point_hook([&](std::string_view point) {
    if (point != stop) return;
    std::printf("at %s\n", stop.c_str());
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::_Exit(3);
  });
  auto shared = companion::migrate::shared(argv[1]);
  if (!shared) {
    std::fprintf(stderr, "%s\n", shared.error().c_str());
    return 1;
  }
  std::printf("done %s\n", shared->c_str());
  return 0;
}
