// A D-Bus session bus of the program's own, for a desktop start where the environment names none.
//
// Without one, the desktop's libraries would launch a bus for the display that outlives the program
// (with the accessibility bus, keyring and settings daemons it activates). This bus ends when the
// program's main thread ends, however the program ends (in order, by the exit watchdog, by a crash),
// and the daemons it activated end with it. It is never stopped earlier: the program's connections
// to it live until the end, and the desktop's libraries end a program whose session bus goes away.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace quimbly::platform::linux_ {

// The variable that names the session bus to the desktop's libraries.
inline constexpr char kSessionBusVariable[] = "DBUS_SESSION_BUS_ADDRESS";

// Nothing when the environment names a session bus (false). Otherwise, with a `record` (a file in the
// user's runtime folder), the bus of a program started earlier in the same way when the record names one
// that still answers: the variable is set to its address (false), so that the two programs meet on one
// bus (a second start finds the first there). Otherwise starts `dbus-daemon --session` (looked up in
// PATH), waits at most `bound` for its address, sets the variable above to it and writes it to the record,
// owner-only (a record that cannot be written is skipped) (true). Called on the main thread, before the
// desktop's libraries start. Error: the system's text, or "the session bus gave no address".
Result<bool> start_session_bus_unless_named(std::optional<std::filesystem::path> record = std::nullopt,
                                            std::chrono::milliseconds bound = std::chrono::seconds(10));

// Whether a listener answers at the bus `address` ("unix:path=..." or "unix:abstract=...", the first of
// several separated by ";" that can be reached): a connection to its socket is accepted.
bool bus_answers(std::string_view address);

}  // namespace quimbly::platform::linux_
