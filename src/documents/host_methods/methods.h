// The document library's part of the host API, for a leased chat token (a chat turn's, a scheduled
// task's):
//   "host.library_search" {"query"}: `documents::search` → [{"file", "name", "section", "text"}...];
//     a query that is no text: "需要关键词".
//   "host.library_read" {"file", "section", "count" (optional)}: `documents::read` of `count` sections
//     of document `file` from section `section` on → the same rows. Each must be an integer: a JSON
//     number written without a fraction or an exponent, within 64 signed bits (negative ones included,
//     which the read refuses). "file" that is no integer: "文件编号无效"; "section": "段号无效"; a
//     "count" that is missing or no integer reads as 1. Then the read's errors.
// Errors go back to the brain as the failed call's message, SQLite's texts included.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "brain/hooks/hooks.h"

namespace quimbly::documents {

// Fixed texts for the model, not localized.
inline constexpr std::string_view kNoQuery = "需要关键词";
inline constexpr std::string_view kBadFile = "文件编号无效";
inline constexpr std::string_view kBadSection = "段号无效";

// Adds both rows for the library folder `library`. Error: the table's, when one of them has a handler
// already.
Status add_host_methods(brain::hooks::HostMethods& table, std::filesystem::path library);

}  // namespace quimbly::documents
