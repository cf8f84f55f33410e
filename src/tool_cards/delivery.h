// The tool proposals outside agents deliver through the inbox, as a kind of delivery: marked by any entry
// named `tool.json` (a proposal holds nothing else, and a wrong entry of that name is the proposal's
// refusal, not another kind's package), taken in by `receive`. The folder's name is the ticket: one that
// is not UTF-8 is refused with kBadTicket. Receipt fields: "id" (the proposed tool), "ticket", "status"
// ("received"). Every pass first writes the decisions' receipts that could not be written when they were
// made (`send_receipts`).
//
// After it: the Quimbly window opened at its tools section (kSettingsSectionEvent with "tools").
#pragma once

#include <string_view>

#include "inbox/inbox.h"

namespace quimbly::tool_cards {

inline constexpr std::string_view kBadTicket = "投递编号无效";
inline constexpr std::string_view kSettingsSectionEvent = "settings-section";

inbox::Kind delivery();

}  // namespace quimbly::tool_cards
