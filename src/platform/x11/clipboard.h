// The clipboard of the X11 session: the CLIPBOARD selection (and, read only, the PRIMARY selection). Its change count grows with every owner
// change XFixes reports; this program's writes own the selection from a window of the connection's
// event thread, which answers the requests of other programs with the written types (a text also as
// UTF8_STRING, which older programs ask for). The selection holds one item: the items of a write are
// merged, the first holding a type giving its data. Data larger than one X request (without the
// big-requests extension) passes incrementally (INCR) both ways, each chunk waited for at most a second
// and a whole transfer at most ten. Data is asked for only in the types the owner offers (TARGETS).
//
// Threads: every method may be called from any thread. Reads use the connection's query side under its
// lock; writes run on the event thread.
#pragma once

#include <memory>

#include "platform/clipboard.h"

namespace quimbly::platform::x11 {

class Connection;

class X11Clipboard final : public platform::Clipboard {
 public:
  // Set up on `connection` before its event thread starts; `connection` outlives this.
  explicit X11Clipboard(Connection& connection);
  ~X11Clipboard() override;
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  std::int64_t board_count() const override;
  std::vector<std::string> board_types() const override;
  std::optional<std::string> board_data(std::string_view type) const override;
  std::optional<BoardContent> board_snapshot() const override;
  bool write_board(const BoardContent& content) override;
  // The application of the window that owns the CLIPBOARD selection (`owning_application_id`); none
  // when this program owns it (its owner window names nothing) or the owner names no application.
  std::optional<std::string> owner_application() const override;
  // The PRIMARY selection's text from its owner, asked as UTF8_STRING (else the MIME text type); the
  // application as its listed windows name it (`listed_application_id`), else `owning_application_id`.
  std::optional<PrimaryText> primary_text() const override;
  // Told on the event thread as XFixes reports each owner change.
  ChangeSubscription listen(ChangeListener& listener) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quimbly::platform::x11
