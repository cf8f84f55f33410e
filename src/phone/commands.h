// The phone link's commands and its pet menu entry.
//   phone_settings        {"folder": the receive folder ("" when it cannot be made), "settings": phone.json}
//   phone_save_settings   "settings": the page's record (merged over the stored one, see settings.h);
//                         the answer of phone_settings
//   phone_avatar          "png": the pet's picture as an array of bytes (see Phone::set_avatar)
//   phone_open_folder     the receive folder opened in the file manager
//   phone_start, phone_stop, phone_status, phone_renew   see link.h
//   phone_answer          "id", "answer" ("accept", "trust" or "reject"): the user's answer to an offer
//   phone_discard         "paths": received files to forget (and, by setting, move to the trash); they are
//                         held beside the pet no more
//   phone_send            "paths": held files to put on the phone's desk (see outgoing.h). {"open": whether a
//                         phone page polled the desk within 35 s, "sent": the number put}; when none did,
//                         the link is started (or shown again) so that the phone can be pointed at it
#pragma once

#include <vector>

#include "base/result.h"
#include "core/commands.h"
#include "phone/link.h"
#include "phone/outgoing.h"
#include "pet_menu/pet_menu.h"

namespace quimbly::phone {

// The answer of phone_settings for the link's companion folder. Error: the folder's, while the
// companion is not open.
Result<json::Value> settings_view(const Phone& phone);

// phone_send's work for `paths`: the files put on the desk, then the link started when no page is open.
Result<json::Value> send(Phone& phone, Outgoing& outgoing, const std::vector<std::string>& paths);

// The rows; each takes the managed Phone (the answers and discards: the managed Incoming; phone_send the
// managed Outgoing too). Errors: `Table::add`'s.
Status add_rows(commands::Table& table);

// "File transfer": starts the link (and shows it in the bubble).
std::vector<pet_menu::Entry> pet_menu_entries();

}  // namespace quimbly::phone
