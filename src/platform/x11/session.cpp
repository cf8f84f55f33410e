/*
 * Opens a session in two phases: the connection is made and all parts are built on it first, and
 * its event thread starts after that, so that no event finds a part half built.
 */
#include "platform/x11/session.h"

#include "platform/x11/connection.h"

namespace quimbly::platform::x11 {

X11Session::X11Session(std::unique_ptr<Connection> connection, LanguagesSource languages)
    : connection_(std::move(connection)),
      applications(*connection_),
      clipboard(*connection_),
      synthetic_keys(*connection_),
      pointer(*connection_),
      user_info(*connection_, std::move(languages)) {}

// The body runs before the members are destroyed, so the parts still exist until the connection
// has stopped.
X11Session::~X11Session() { connection_->stop(); }

Result<std::unique_ptr<X11Session>> X11Session::open(const std::string& display_name, LanguagesSource languages) {
  auto connection = Connection::open(display_name);
  if (!connection) return std::unexpected(connection.error());
  // Plain `new`, as std::make_unique cannot reach the private constructor.
  std::unique_ptr<X11Session> session(new X11Session(std::move(*connection), std::move(languages)));
  // The parts have set themselves up on the connection: its events may flow.
  session->connection_->start();
  return session;
}

}  // namespace quimbly::platform::x11
