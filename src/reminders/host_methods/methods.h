// The reminders' part of the host API, for a leased chat token (a chat turn's, a scheduled task's).
// Every method first asks the reminder switch: while it is off the answer is "提醒已关闭".
//   "host.reminder_create" {"schedule" (a rule), "callId" (text), "message" (text), "mode" (text; any
//     other value: "agent"), "name" (text; any other value: none)} → {"id", "nextAt"}: a reminder of
//     the token's pet, made in the topic of the token's turn when one is bound. The request key is the
//     token and the call id joined by a colon, so the brain's repeated call makes one reminder.
//     "提醒时间规则无效" without a readable rule, "缺少调用编号" without a text call id, "缺少提醒内容"
//     without a text message; then the topic's database error and `reminders::create_mode`'s.
//   "host.reminder_list" → every reminder's entry, of all pets.
//   "host.reminder_edit" {"id", "schedule" (when present, null included, a rule), "message", "mode",
//     "name" (each a text, else not changed)} → {"updated": true}. "时间规则无效" for a present
//     "schedule" that is no rule, "需要任务编号" without a whole "id" of 64 signed bits; then
//     `reminders::patch`'s.
//   "host.reminder_manage" {"id", "action"} → {"action" (as sent), "id", "ok": true}. "提醒编号无效"
//     without a whole "id"; "未知任务操作" for an action other than "run", "pause", "resume" and
//     "remove" (which deletes; "delete" itself is refused); then `reminders::manage`'s.
// Each method that changes reminders rings the clock's alarm after its success. Errors go back to the
// brain as the failed call's message: the fixed texts here are not localized, the operations' are.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "brain/hooks/hooks.h"
#include "reminders/alarm.h"

namespace quimbly::reminders {

// Fixed texts for the model, not localized.
inline constexpr std::string_view kRemindersOff = "提醒已关闭";
inline constexpr std::string_view kCreateRuleBad = "提醒时间规则无效";
inline constexpr std::string_view kNoCallId = "缺少调用编号";
inline constexpr std::string_view kNoMessage = "缺少提醒内容";
inline constexpr std::string_view kEditRuleBad = "时间规则无效";
inline constexpr std::string_view kEditNoId = "需要任务编号";
inline constexpr std::string_view kManageNoId = "提醒编号无效";
inline constexpr std::string_view kManageBadAction = "未知任务操作";

// What the rows work with; everything must outlive the table.
struct HostPlugs {
  std::filesystem::path companion_dir;
  const std::atomic<bool>& reminders;  // the reminder switch, read (acquire) at each request
  Alarm& alarm;
  const clock::Clock& clock;
};

// Adds the four rows. Error: the table's, when one of them has a handler already.
Status add_host_methods(brain::hooks::HostMethods& table, HostPlugs plugs);

}  // namespace quimbly::reminders
