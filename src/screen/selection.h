// Reading the selected text of another program.
#pragma once

#include <cstdint>

namespace quimbly::selection {

// The current generation of reads of selected text. A read started under an older generation drops
// what it finds.
std::uint64_t generation();

// Voids every pending read of selected text (the next generation begins).
void void_pending_reads();

}  // namespace quimbly::selection
