// Reading the selected text of another program.
#pragma once

#include <atomic>
#include <cstdint>

namespace quimbly::selection {

// Incremented to void a pending read of selected text: a read started under an older value drops what
// it finds.
inline std::atomic<std::uint64_t> GENERATION{0};

}  // namespace quimbly::selection
