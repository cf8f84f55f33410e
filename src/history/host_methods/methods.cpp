/*
 * Registers two handlers in the host-method table: one searches past conversations, the other
 * stores the web pages a turn used. Each handler checks its input before it calls into the history
 * and answers a failed check with a fixed Chinese text. Both hold their own copy of the directory,
 * while the memory switch is held by reference.
 */
#include "history/host_methods/methods.h"

#include <optional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "brain/methods.h"
#include "history/reads.h"
#include "history/turn_records.h"
#include "url/url.h"

namespace quimbly::history {
namespace {

using brain::hooks::Access;
using brain::hooks::HostCall;

// An address a browser reads as a web page on a named server, without credentials to leak.
bool web_page(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parse; exactly kMaxWebResultBytes still
  // passes.
  if (text.size() > kMaxWebResultBytes) return false;
  auto parsed = url::parse(text);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && parsed->host &&
         !parsed->host->empty() && !parsed->has_credentials;
}

// All or nothing: one bad address rejects the whole list, so a partly valid list never reaches
// save_urls. An empty list passes.
std::optional<std::vector<std::string>> web_results(const json::Value& urls) {
  auto list = json::read<std::vector<std::string>>(urls);
  if (!list || list->size() > kMaxWebResults) return std::nullopt;
  for (const std::string& text : *list) {
    if (!web_page(text)) return std::nullopt;
  }
  return std::move(*list);
}

}  // namespace

Status add_host_methods(brain::hooks::HostMethods& table, std::filesystem::path companion_dir,
                        const std::atomic<bool>& memory) {
  namespace methods = brain::methods;
  // A failure here returns at once, and the second row is then not added.
  QUIMBLY_TRY(table.add(std::string(methods::kHostSearch), Access::token,
                        [companion_dir, &memory](const HostCall& call) -> Result<json::Value> {
                          if (!memory.load(std::memory_order_acquire)) return fail("记忆已关闭");
                          const json::Value& query = call.param("query");
                          if (!query.is_string()) return fail("需要关键词");
                          auto found = search(companion_dir, query.get_ref<const std::string&>());
                          if (!found) return fail("无法搜索历史");
                          return std::move(*found);
                        }));
  return table.add(std::string(methods::kHostWebResults), Access::token,
                   [companion_dir](const HostCall& call) -> Result<json::Value> {
                     auto urls = web_results(call.param("urls"));
                     if (!urls) return fail("无效搜索结果");
                     // Tested after the list, so a call failing both checks reports the list; the
                     // dereference below relies on it.
                     if (!call.turn) return fail("没有当前话题");
                     QUIMBLY_TRY(save_urls(companion_dir, *call.turn, *urls));
                     return json::Value(nullptr);
                   });
}

}  // namespace quimbly::history
