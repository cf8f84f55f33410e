/*
 * Exposes the phone link to the page as named commands and offers one entry for the pet's menu.
 * Handlers receive the shared `Phone`, `Incoming` and `Outgoing` objects as command state and
 * mostly forward to them. Settings take a longer path: the companion directory is looked up, the
 * record is read or updated there, and the result goes back with the resolved folder. Sending
 * hands the files over first and starts the link only when no desk page has been seen recently.
 */
#include "phone/commands.h"

#include "locale/locale.h"
#include "phone/incoming.h"
#include "phone/settings.h"
#include "platform/page_channel.h"
#include "platform/window_labels.h"

namespace quimbly::phone {
namespace {

using commands::Mode;

// The page's settings record, as large as phone.json may be, with the call around it; the picture as
// an array of numbers.
constexpr std::size_t kMaxSettingsBody = kMaxFileBytes + (1 << 20);
// In compact JSON a byte takes up to four characters with its comma, so this body has room for
// about 2.6 million picture bytes at worst.
constexpr std::size_t kMaxAvatarBody = 10 << 20;

}  // namespace

Result<json::Value> settings_view(const Phone& phone) {
  const std::filesystem::path dir = QUIMBLY_TRY(phone.companion().companion_dir());
  const Settings settings = read(dir);
  auto downloads = phone.folders().downloads();
  auto resolved = folder(downloads, settings.folder);
  // A folder that cannot be resolved is shown as an empty string, so the settings still reach the
  // page; `phone_open_folder` treats the same case as an error.
  return json::Value{{"folder", resolved ? resolved->string() : std::string()},
                     {"settings", json::Value(to_json(settings))}};
}

Result<json::Value> send(Phone& phone, Outgoing& outgoing, const std::vector<std::string>& paths) {
  // The files are handed over before the link is looked at, so a failed start below returns an
  // error with the files already passed on.
  const std::size_t sent = QUIMBLY_TRY(outgoing.send(paths));
  const std::int64_t now = phone.clock().now_ms();
  const std::int64_t seen = outgoing.desk_seen();
  // All three must hold: a port, a desk seen at least once, and that within kDeskOpenMs. A `seen`
  // of 0 counts as never, whatever the clock says.
  if (phone.port() && seen > 0 && now - seen < kDeskOpenMs) return json::Value{{"open", true}, {"sent", sent}};
  // No page is open: the link's QR code shows (again), and the files wait on the desk.
  QUIMBLY_TRY(phone.start());
  return json::Value{{"open", false}, {"sent", sent}};
}

Status add_rows(commands::Table& table) {
  QUIMBLY_TRY(table.add(commands::row(
      "phone_settings", Mode::sync, [](Phone& phone) -> Result<json::Value> { return settings_view(phone); },
      commands::state<Phone>)));
  QUIMBLY_TRY(table.add(commands::row(
                            "phone_save_settings", Mode::sync,
                            [](Phone& phone, Settings submitted) -> Result<json::Value> {
                              const std::filesystem::path dir = QUIMBLY_TRY(phone.companion().companion_dir());
                              // The merge runs on the record `update` hands in, not on one read
                              // earlier, and the reply is read again afterwards, so the page gets
                              // what is stored.
                              QUIMBLY_TRY(update(dir, [&](Settings& stored) { stored = merged(submitted, stored); }));
                              return settings_view(phone);
                            },
                            commands::state<Phone>, commands::key<Settings>("settings"))
                            .takes_body(kMaxSettingsBody)));
  QUIMBLY_TRY(table.add(commands::row(
                            "phone_avatar", Mode::sync,
                            [](Phone& phone, std::vector<std::uint8_t> png) -> Status {
                              // A picture of kMaxAvatarBytes or more is passed over without an
                              // error, and `set_avatar` is not called for it.
                              if (png.size() < kMaxAvatarBytes) phone.set_avatar(std::string(png.begin(), png.end()));
                              return ok();
                            },
                            commands::state<Phone>, commands::key<std::vector<std::uint8_t>>("png"))
                            .takes_body(kMaxAvatarBody)));
  QUIMBLY_TRY(table.add(commands::row(
      "phone_open_folder", Mode::async,
      [](Phone& phone) -> Status {
        const std::filesystem::path dir = QUIMBLY_TRY(phone.companion().companion_dir());
        const Settings settings = read(dir);
        auto downloads = phone.folders().downloads();
        const auto path = QUIMBLY_TRY(folder(downloads, settings.folder));
        return phone.folders().open_folder(path);
      },
      commands::state<Phone>)));
  // Binding, writing phone.json and closing a server may each take a moment: off the event loop.
  QUIMBLY_TRY(table.add(
      commands::row("phone_start", Mode::async, [](Phone& phone) { return phone.start(); }, commands::state<Phone>)));
  QUIMBLY_TRY(table.add(commands::row(
      "phone_stop", Mode::async,
      [](Phone& phone) -> Status {
        phone.stop();
        return ok();
      },
      commands::state<Phone>)));
  QUIMBLY_TRY(table.add(commands::row(
      "phone_status", Mode::sync, [](Phone& phone) -> Result<json::Value> { return phone.status(); },
      commands::state<Phone>)));
  QUIMBLY_TRY(table.add(commands::row(
      "phone_renew", Mode::async, [](Phone& phone) -> Result<json::Value> { return phone.renew(); },
      commands::state<Phone>)));
  QUIMBLY_TRY(table.add(commands::row(
      "phone_answer", Mode::sync,
      [](Incoming& incoming, std::string id, std::string answer) -> Status { return incoming.answer(id, answer); },
      commands::state<Incoming>, commands::key<std::string>("id"), commands::key<std::string>("answer"))));
  QUIMBLY_TRY(table.add(commands::row(
      "phone_discard", Mode::sync,
      [](Incoming& incoming, std::vector<std::string> paths) -> Status {
        incoming.discard(paths);
        return ok();
      },
      commands::state<Incoming>, commands::key<std::vector<std::string>>("paths"))));
  // Starting the link binds a port and writes phone.json: off the event loop, like phone_start.
  QUIMBLY_TRY(table.add(commands::row(
      "phone_send", Mode::async,
      [](Phone& phone, Outgoing& outgoing, std::vector<std::string> paths) { return send(phone, outgoing, paths); },
      commands::state<Phone>, commands::state<Outgoing>, commands::key<std::vector<std::string>>("paths"))));
  return ok();
}

std::vector<pet_menu::Entry> pet_menu_entries() {
  // The command must match the row added above. `args` and `shown` stay empty, so the entry calls
  // it with {} and is always offered; the text is looked up at each opening.
  return {{.text = [] { return locale::t("host.petMenuPhone"); }, .command = "phone_start"}};
}

}  // namespace quimbly::phone
