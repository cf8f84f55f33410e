// The outside tool servers the tests configure (a program, an address and an address left switched
// off) and the web reader's grant for one page.
#pragma once

#include <string>

#include "external/external.h"

namespace quimbly::external {

inline const Server kFiles{"files", "npx", {"-y", "files-server"}};
inline const Server kWeb{"w", "https://w.example/mcp", {}};
inline const Server kOff{"off", "https://off.example/mcp", {}};
inline const Grant kWebRead{{std::string(kWebReader), "https://news.example/a?page=2", {}},
                            "web_read"};

}  // namespace quimbly::external
