// Files sent to the phone: the outbox of held files, the desk the phone page polls, single downloads and
// the ZIP of several files written while it is sent.
//
// Sending pushes nothing: `send` puts held files at the front of the outbox (newest first, at most 50; a
// file sent again moves to the front under a new id) and raises its version, which wakes every desk poll
// that waits on the version it saw. The outbox is kept in `phone.json` ("sent"), so the desk survives a
// restart; it is loaded once, by whichever comes first of a send, a desk poll or a download. A file
// that has gone stays in the outbox but is left out of the desk and of archives.
//
// Downloads are poured from the file by the HTTP core (its length declared); the ZIP is written by a
// thread of its own into a pipe that the core sends chunked, and an archive that cannot be finished
// ends the answer without its last chunk, so the phone sees a broken download rather than a short
// archive. Pictures, sound, video and PDF may be shown in the page when it asks ("view=1"); everything
// else is always a download, so nothing sent can run in the page's origin.
//
// Threads: the routes' calls come on the HTTP core's thread and hand every file access to the
// outgoing side's own workers; long polls hold no thread (they wait on `Waits`). `send` is called on
// the command handler. The outbox's lock is taken before `phone.json`'s and never held while a poll is
// answered.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "phone/edges.h"
#include "phone/server.h"
#include "phone/settings.h"
#include "phone/transfer/zip.h"

namespace quimbly::phone {

// Files the outbox keeps, newest first.
inline constexpr std::size_t kMaxSent = 50;
// A page that polled the desk this recently is taken to be open.
inline constexpr std::int64_t kDeskOpenMs = 35'000;
// A ".txt" file up to this size comes with its text on the desk.
inline constexpr std::uint64_t kMaxDeskTextBytes = 8192;
// An archive of this many bytes of files or more is refused ("phone.zipTooBig"): the format cannot
// hold 4 GiB, and the entries' own records need room too.
inline constexpr std::uint64_t kMaxZipBytes = 4'293'918'720;

class Outgoing final : public Transfers, public std::enable_shared_from_this<Outgoing> {
 public:
  // `waits`: the link's long-poll deadlines. `held`: the files the outbox may take. `pet`: the archive's
  // name. Every reference must outlive the outgoing side.
  Outgoing(clock::Clock& clock, Waits& waits, const CompanionFolder& companion, const HeldFiles& held,
           const ActivePet& pet);
  ~Outgoing() override;

  // Puts the held files among `paths` (each exactly as the holding area lists it, naming a regular
  // file; a path given twice counts twice) on the desk: the number put. Error: "phone.sendNone" when
  // none is. A `phone.json` that cannot be written is ignored (the outbox in memory has them).
  Result<std::size_t> send(const std::vector<std::string>& paths);
  // Unix ms of the page's latest desk poll (0: none yet).
  std::int64_t desk_seen() const { return desk_seen_.load(); }

  // The desk now: {"items": [{"at", "id", "name", "size", "text", "type"}], "version"}.
  json::Value desk_now();
  // The path of the sent entry `id`, whether or not the file is still there.
  std::optional<std::string> sent_file(const std::string& id);
  // The archive's entries for `ids` (every entry when empty), in outbox order, of files still there.
  std::vector<zip::Entry> sent_files(const std::vector<std::string>& ids);

  // ---- Transfers: the desk and downloads; the incoming side's calls go to an Idle ----
  void hello(const Device& device, const std::string& secret, const std::string& peer) override {
    idle_.hello(device, secret, peer);
  }
  Result<json::Value> offer(const OfferBody& offer) override { return idle_.offer(offer); }
  Cancel wait(const std::string& id, std::int64_t wait_ms, std::function<void(std::optional<OfferAnswer>)> done) override {
    return idle_.wait(id, wait_ms, std::move(done));
  }
  void receive(platform::http::Exchange& exchange, const std::string& id, std::uint64_t index) override {
    idle_.receive(exchange, id, index);
  }
  Cancel desk(std::uint64_t version, std::int64_t wait_ms, std::function<void(json::Value)> done) override;
  void download(platform::http::Exchange& exchange, const std::string& id, bool view) override;
  void download_all(platform::http::Exchange& exchange, const std::vector<std::string>& ids) override;
  // No page counts as open until one polls under the new code.
  void code_renewed() override;

 private:
  struct Poll {
    std::uint64_t token = 0;  // its deadline in Waits
    std::function<void(json::Value)> done;
  };

  // Hands `job` to the workers; false when their queue is full.
  bool post(std::function<void()> job);
  void restore();
  void answer(std::function<void(json::Value)> done);
  void poll_due(std::uint64_t serial);

  clock::Clock& clock_;
  Waits& waits_;
  const CompanionFolder& companion_;
  const HeldFiles& held_;
  const ActivePet& pet_;
  Idle idle_;

  std::atomic<bool> restored_{false};
  std::atomic<std::int64_t> desk_seen_{0};

  std::mutex mutex_;  // the outbox and the polls
  std::vector<Sent> items_;
  std::uint64_t version_ = 0;
  std::uint64_t next_poll_ = 1;
  std::map<std::uint64_t, Poll> polls_;

  // Destroyed first: no job runs once the rest is gone.
  std::mutex workers_mutex_;
  bool closing_ = false;
  std::unique_ptr<Workers> workers_;
};

}  // namespace quimbly::phone
