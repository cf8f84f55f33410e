// Login start the freedesktop way: an autostart entry, "<config>/autostart/<identifier>.desktop",
// where <config> is $XDG_CONFIG_HOME (default ~/.config). The session starts every entry of that folder
// at login unless the entry says `Hidden=true` or `X-GNOME-Autostart-enabled=false` (how desktops record
// that the user switched it off).
//
// The entry written:
//   [Desktop Entry]
//   Type=Application
//   Name=<name>
//   Exec=<program> <arguments...>
//   Terminal=false
//   X-GNOME-Autostart-enabled=true
// The program path and each argument are quoted by the Desktop Entry rules: an argument holding a
// reserved character (space, tab, newline, " ' \ > < ~ | & ; $ * ? # ( ) `) or nothing at all is put in
// double quotes with " ` $ \ escaped by a backslash; every "%" is doubled (no field codes); then the
// value's own escapes apply (a backslash doubled; newline, tab and carriage return as \n, \t, \r). So a
// path with spaces, quotes, "%" or any letters reaches the program unchanged, and no part of it is read as
// a field code or by a shell. A path that is not UTF-8 or holds another control character cannot be
// written and is refused.
//
// The entry is replaced atomically (json_files::write_file_atomic: a private temporary sibling, flushed,
// renamed over it); the folder is made when missing.
//
// Threads: every method may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/login_start.h"

namespace quimbly::platform::linux_ {

class XdgAutostart final : public LoginStart {
 public:
  // `config_home`: the user's configuration folder, none when unknown (every call then fails with "no
  // configuration folder for the login start"); `identifier` names the entry's file; `name` is its Name;
  // `program`: the path of the program to start, or the error of finding it (returned by `enable`).
  XdgAutostart(std::optional<std::filesystem::path> config_home, std::string identifier, std::string name,
               Result<std::filesystem::path> program);

  // "<config_home>/autostart/<identifier>.desktop".
  static std::filesystem::path entry_path(const std::filesystem::path& config_home, std::string_view identifier);

  // Writes the entry. Errors: the program's; "the program path cannot be written in a desktop entry";
  // the atomic write's texts.
  Status enable(const std::vector<std::string>& arguments) override;
  // Removes the entry; none is success. Error: the system's text.
  Status disable() override;
  // An entry exists and is not switched off. Errors: the system's text when it cannot be read; "the
  // autostart entry is too large" beyond 64 KiB.
  Result<bool> is_enabled() override;

 private:
  Result<std::filesystem::path> path() const;

  const std::optional<std::filesystem::path> config_home_;
  const std::string identifier_;
  const std::string name_;
  const Result<std::filesystem::path> program_;
};

namespace desktop_entry {

// One argument of an Exec value, quoted and escaped as above. Error: "the program path cannot be
// written in a desktop entry" for text that is not UTF-8 or holds a control character other than
// newline, tab and carriage return.
Result<std::string> exec_argument(std::string_view argument);

// The value of key `key` in group "[Desktop Entry]" of `text`, escapes left as written; none when absent.
std::optional<std::string> value_of(std::string_view text, std::string_view key);

}  // namespace desktop_entry
}  // namespace quimbly::platform::linux_
