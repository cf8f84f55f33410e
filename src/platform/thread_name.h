// Names the calling thread, so that `top -H`, a debugger and /proc/<pid>/task/<tid>/comm say what it
// does. Every layer names the threads it starts, through this one function.
#pragma once

#include <string_view>

namespace quimbly::platform {

// The system keeps at most 15 bytes of a thread's name: longer names are cut (on a character
// boundary) to fit.
void name_this_thread(std::string_view name);

// Names the threads that libraries started as they loaded, before `main` (WebKit's heap scavenger):
// every thread but the calling one that still carries the program's own name. Called first thing in
// `main`, so that no thread of the program's own is among them.
void name_threads_started_before_main(std::string_view name);

}  // namespace quimbly::platform
