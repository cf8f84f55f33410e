// Reading the selected text of another program.
#pragma once

#include <cstdint>

namespace quimbly::selection {

// The current generation of reads of selected text. A read started under an older generation drops
// what it finds.
std::uint64_t generation();

// Voids every pending read of selected text (the next generation begins).
void void_pending_reads();

// Begins a new read: the next generation, which it returns.
std::uint64_t begin_read();

}  // namespace quimbly::selection
