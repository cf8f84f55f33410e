/*
 * Keeps the login start as one desktop entry file, which is the only state: the members are const
 * and each call looks at the disk anew. Every operation first asks path(), so an unknown
 * configuration folder fails it before a file is touched. enable() builds the Exec line with
 * exec_argument() and replaces the whole entry, while is_enabled() reads it back and has
 * value_of() look for the two keys that switch it off.
 */
#include "platform/linux/xdg_autostart.h"

#include <system_error>

#include "base/files.h"
#include "base/json_files.h"
#include "base/utf8.h"

namespace quimbly::platform::linux_ {
namespace {

constexpr std::uintmax_t kMaxEntryBytes = 64 * 1024;
// Also the error for a refused argument, since exec_argument() handles the program path and the
// arguments alike.
constexpr std::string_view kUnwritable = "the program path cannot be written in a desktop entry";

bool is_reserved(char c) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

// A carriage return is dropped only at the end, so a file with CRLF line ends reads the same.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The escapes of a string value: a backslash doubled, line ends and tabs written as \n, \r, \t.
std::string escape_value(std::string_view text) {
  std::string value;
  for (char c : text) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

}  // namespace

namespace desktop_entry {

// Two layers are applied in order, quoting first and the value's escapes over the result, because
// a reader undoes them the other way round. So a$b becomes "a\$b" in quotes and then "a\\$b" in
// the file.
Result<std::string> exec_argument(std::string_view argument) {
  if (!utf8::is_valid(argument)) return fail(std::string(kUnwritable));
  // Without quotes an empty argument would vanish between the spaces of the Exec line.
  bool quote = argument.empty();
  for (char c : argument) {
    // Unsigned, because where char is signed the bytes of a non-ASCII character would be negative
    // and pass for control characters.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7f) return fail(std::string(kUnwritable));
    quote = quote || is_reserved(c) || c == '\r';
  }
  // The quoting level.
  std::string quoted;
  if (quote) quoted += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
    // Done with or without quotes: "%" is not reserved, so 50% is written as a bare 50%%.
    if (c == '%') quoted += '%';
  }
  if (quote) quoted += '"';
  return escape_value(quoted);
}

std::optional<std::string> value_of(std::string_view text, std::string_view key) {
  bool in_group = false;
  std::optional<std::string> found;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // A last line without a newline takes all that is left, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header ends the reading of keys until the wanted group comes again.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    auto equals = line.find('=');
    if (!in_group || equals == std::string_view::npos) continue;
    // No early return: when a key is repeated, its last value counts.
    if (trim(line.substr(0, equals)) == key) found = std::string(trim(line.substr(equals + 1)));
  }
  return found;
}

}  // namespace desktop_entry

XdgAutostart::XdgAutostart(std::optional<std::filesystem::path> config_home, std::string identifier,
                           std::string name, Result<std::filesystem::path> program)
    : config_home_(std::move(config_home)),
      identifier_(std::move(identifier)),
      name_(std::move(name)),
      program_(std::move(program)) {}

std::filesystem::path XdgAutostart::entry_path(const std::filesystem::path& config_home, std::string_view identifier) {
  return config_home / "autostart" / (std::string(identifier) + ".desktop");
}

Result<std::filesystem::path> XdgAutostart::path() const {
  if (!config_home_) return fail("no configuration folder for the login start");
  return entry_path(*config_home_, identifier_);
}

// Everything that can be refused is checked before the write, so a bad argument leaves an earlier
// entry as it was.
Status XdgAutostart::enable(const std::vector<std::string>& arguments) {
  auto target = QUIMBLY_TRY(path());
  if (!program_) return fail(program_.error());
  std::string exec = QUIMBLY_TRY(desktop_entry::exec_argument(program_->string()));
  for (const auto& argument : arguments) {
    const std::string quoted = QUIMBLY_TRY(desktop_entry::exec_argument(argument));
    exec += " " + quoted;
  }
  // The name gets the value escapes but no quotes; a newline in it becomes \n and cannot start
  // another key.
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + escape_value(name_) + "\nExec=" + exec +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return json_files::write_file_atomic(target, entry);
}

Status XdgAutostart::disable() {
  auto target = QUIMBLY_TRY(path());
  std::error_code error;
  std::filesystem::remove(target, error);
  if (error) return fail(files::os_error(error));
  return ok();
}

Result<bool> XdgAutostart::is_enabled() {
  auto target = QUIMBLY_TRY(path());
  std::error_code error;
  auto status = std::filesystem::status(target, error);
  // A missing entry can show up as an error too; it is let through so that the next line answers
  // false.
  if (error && error != std::errc::no_such_file_or_directory) return fail(files::os_error(error));
  if (!std::filesystem::exists(status)) return false;
  auto text = QUIMBLY_TRY(files::read_bounded(target, kMaxEntryBytes, {.too_big = "the autostart entry is too large"}));
  // An absent key gives none, which equals no text, so an entry without either key counts as
  // enabled.
  if (desktop_entry::value_of(text, "Hidden") == "true") return false;
  if (desktop_entry::value_of(text, "X-GNOME-Autostart-enabled") == "false") return false;
  return true;
}

}  // namespace quimbly::platform::linux_
