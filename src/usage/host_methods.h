// The usage meter's part of the host API: the brain's reports of used tokens, its budget questions and
// its reservations of web searches.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "base/clock.h"
#include "base/result.h"
#include "brain/hooks/hooks.h"

namespace quimbly::usage {

// The limits in force, read at every request: they change with the settings while the brain runs.
struct Limits {
  const std::atomic<std::uint64_t>& tokens;    // tokens a day; 0 is no limit
  const std::atomic<std::uint64_t>& searches;  // web searches a day
};

// The limits of the settings in force, set at every change of the settings.
struct Allowance {
  std::atomic<std::uint64_t> tokens{0};     // tokens a day; 0 is no limit
  std::atomic<std::uint64_t> searches{20};  // web searches a day; 20 until the settings say otherwise

  Limits limits() const { return {tokens, searches}; }
};

// "host.usage" and "host.budget" go to `host` with the current token limit, open to any request (the
// brain reports usage outside chat turns too); "host.reserveSearch" (its parameters unused) reserves one
// of today's searches under the current search limit (true or false), for a turn only: the searches
// belong to what the user asked.
// The files are those of `companion_dir`; what `limits` refers to and `clock` (which tells the local day) must outlive
// the table. Error: the table's, when one of them has a handler already.
Status add_host_methods(brain::hooks::HostMethods& table, std::filesystem::path companion_dir, Limits limits,
                        const clock::Clock& clock);

}  // namespace quimbly::usage
