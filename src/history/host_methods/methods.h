// The history's part of the host API, for a leased chat token:
//   "host.search" {"query"}: the search over every pet's past conversations (history::search), while
//     the memory switch is on ("记忆已关闭"); a query that is no text: "需要关键词"; a failed search:
//     "无法搜索历史" (the model needs no store details).
//   "host.webResults" {"urls"}: records the web pages the current turn used with its topic
//     (history::save_urls) → null. "urls" must be a list of at most kMaxWebResults texts, each at most
//     kMaxWebResultBytes long and an absolute http or https URL with a host and without user name or
//     password ("无效搜索结果"); the token must be bound to a turn ("没有当前话题"); a store error is
//     passed as its text. Nothing is recorded when a check fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>

#include "base/result.h"
#include "brain/hooks/hooks.h"

namespace quimbly::history {

inline constexpr std::size_t kMaxWebResults = 5;
inline constexpr std::size_t kMaxWebResultBytes = 8192;

// Adds both rows for the history of `companion_dir`; `memory` (the memory switch, read at each request)
// must outlive the table. Error: the table's, when one of them has a handler already.
Status add_host_methods(brain::hooks::HostMethods& table, std::filesystem::path companion_dir,
                        const std::atomic<bool>& memory);

}  // namespace quimbly::history
