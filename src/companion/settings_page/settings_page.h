// The settings page's commands over the companion's running state (companion/runtime); saving the whole
// record is companion/save.
//
//   app_language             the settings' language resolved to a locale id.
//   companion_settings       the settings record.
//   set_translation_partner  {"target"}: trimmed, 1 to 60 characters, else "host.settingsSave"; while
//                            another change of the configuration holds its lock (a save can test keys
//                            for minutes) it answers "host.settingsBusy" at once instead of waiting on
//                            the command thread; the same target changes nothing; otherwise the record
//                            is written (`publish_json`, its error returned, nothing changed), replaced,
//                            and sent to every window as "companion-settings". The running brain is not
//                            reconfigured.
//   companion_usage          today's and this month's usage of the models (`usage::companion_usage`).
//
// All are synchronous rows without a window check.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "companion/runtime/companion.h"
#include "core/commands.h"
#include "platform/page_channel.h"

namespace quimbly::companion::settings_page {

std::string app_language(const runtime::Companion& companion);

// Sends the changed record to every window of `pages`.
Status set_translation_partner(platform::PageChannel& pages, runtime::Companion& companion, std::string_view target);

// Adds the four rows. Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

}  // namespace quimbly::companion::settings_page
