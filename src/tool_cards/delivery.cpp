/*
 * Describes tool proposals to the inbox as a set of callbacks: one sends outstanding receipts
 * before a pass, one takes a package in and builds its receipt fields, one opens the settings.
 */
#include "tool_cards/delivery.h"

#include "base/utf8.h"
#include "tool_cards/tool_cards.h"

namespace quimbly::tool_cards {

inbox::Kind delivery() {
  return {.name = "tool",
          .marker = "tool.json",
          .any_entry = true,
          .take_in = [](const inbox::Package& package) -> Result<json::Record> {
            // Checked before `receive`, so an unreadable name reaches neither the store nor the
            // "ticket" field of the JSON.
            if (!utf8::is_valid(package.name)) return fail(std::string(kBadTicket));
            std::string id = QUIMBLY_TRY(receive(package.data_dir, package.folder, package.name));
            json::Record fields = json::Record::object();
            fields["id"] = std::move(id);
            fields["ticket"] = package.name;
            fields["status"] = "received";
            return fields;
          },
          .react = [](const json::Record&, const inbox::Receiver& program) {
            program.show(kSettingsSectionEvent, json::Record("tools"));
          },
          .before_pass = [](const std::filesystem::path& data_dir) { send_receipts(data_dir); }};
}

}  // namespace quimbly::tool_cards
