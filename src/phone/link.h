// The phone link: starting and stopping the page server that phones on the local network reach, the
// pairing code in its link, the link as a QR code, and the address that goes into it.
//
// A run is one period in which the server listens: it begins with `start` (the user asks for the
// link, or something is sent to the phone) and ends with `stop`, or by itself after ten minutes in
// which no request passed the server's checks. While stopped nothing listens. The server listens on
// every IPv4 interface at the first free port of 53318..53327, else at one the system picks; the port
// is never shared with another listener. The link is "http://<address>:<port>/t/<code>/"; the code is
// kept in `phone.json`, so a phone that scanned it once finds the page again after a restart, and
// `renew` replaces it at once (the old link stops working: its next request is refused, and the long
// polls waiting under it are ended as a request with an unknown code is answered).
//
// Events: "phone-changed" to every window with the status after each start, stop, renewal and change of
// address. `start` opens the speech bubble on {"mode": "phone", "phone": its answer, "at"}.
//
// Threads: any thread may call any function. One watcher thread per Phone, from its first run on, makes the
// passes of a run (about one a second on the Clock: the idle stop, a look at the address every fifth
// pass), ends a run whose listener failed, and fires the long polls' deadlines. `run_` is locked before `phone.json`; the network is asked
// outside every lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "phone/edges.h"
#include "phone/rules.h"
#include "phone/server.h"
#include "platform/http/server.h"
#include "platform/page_channel.h"

namespace quimbly::phone {

inline constexpr std::string_view kChangedEvent = "phone-changed";
inline constexpr std::string_view kBubbleMode = "phone";
// A run ends after this long without a request that passed the server's checks.
inline constexpr std::int64_t kIdleMs = 600'000;
// One pass of the watcher.
inline constexpr std::int64_t kPassMs = 1'000;
// Every this many passes the address is looked at again.
inline constexpr std::uint32_t kRecheckPasses = 5;
inline constexpr std::uint16_t kFirstPort = 53318;
inline constexpr std::uint16_t kLastPort = 53327;
// The pet's picture a page may give the phone page; this size or more is ignored.
inline constexpr std::size_t kMaxAvatarBytes = 2'000'000;

// The ports tried in order: 53318..53327, then 0 (one the system picks).
std::vector<std::uint16_t> default_ports();

// Where the server listens and whom it lets in: every IPv4 interface at the ports of `default_ports`,
// peers on the local network (tests narrow both).
struct Listening {
  std::string bind_address = "0.0.0.0";
  std::vector<std::uint16_t> ports = default_ports();
  LocalRule is_local = rules::local;
};

// The status: {"running": false}; {"noNetwork": true, "running": true}; {"qr", "running": true, "url"}
// (keys in ascending order).
class Phone {
 public:
  // `pages`: where "phone-changed" goes to every window. The rest are the link's edges (edges.h). Every
  // reference must outlive the link.
  Phone(clock::Clock& clock, platform::PageChannel& pages, CompanionFolder& companion, Bubble& bubble,
        LocalNetwork& network, ActivePet& pet, UserFolders& folders, Tips& tips, Listening listening = {});
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Starts the link, or finds it running: the status with "firstTime" (whether the link never ran
  // before). With the "localNetwork" switch off: {"permissionOff": true, "running": false}, shown in
  // the bubble, and nothing else happens. Errors: "phone.cannotStart" when no port can be bound;
  // the write's text when `phone.json` cannot be written (nothing runs then).
  Result<json::Value> start();
  // Ends the run, when there is one, and tells the windows.
  void stop();
  json::Value status() const;
  // A new pairing code, stored and (while running) required from the next request on; the polls that
  // wait under the old one are ended (404). The status.
  json::Value renew();
  // Looks at the address again; a change is stored and told.
  void recheck_address();

  // The pet's picture for the page: ignored when it is kMaxAvatarBytes or more, or is no PNG.
  void set_avatar(std::string png);
  std::optional<std::string> avatar() const;

  // What the transfer routes do; takes effect at the next start.
  void set_transfers(std::shared_ptr<Transfers> transfers);
  Waits& waits() { return waits_; }
  clock::Clock& clock() const { return clock_; }
  const CompanionFolder& companion() const { return companion_; }
  UserFolders& folders() const { return folders_; }
  // The port of the running server.
  std::optional<std::uint16_t> port() const;

 private:
  struct Run {
    std::optional<std::string> address;
    std::shared_ptr<CodeBox> code;
    std::shared_ptr<std::atomic<std::int64_t>> last;
    std::uint16_t port = 0;
    // Set when the listener failed for good: the run then ends as a stop would end it.
    std::shared_ptr<std::atomic<bool>> failed;
    std::unique_ptr<platform::http::Server> server;
  };

  json::Value status_locked() const;
  // "phone-changed" with `status` to every window.
  void changed(const json::Value& status);
  void watch();
  void poke();

  clock::Clock& clock_;
  platform::PageChannel& pages_;
  CompanionFolder& companion_;
  Bubble& bubble_;
  LocalNetwork& network_;
  ActivePet& pet_;
  UserFolders& folders_;
  Tips& tips_;
  const Listening listening_;
  Waits waits_;
  std::shared_ptr<Transfers> transfers_;

  mutable std::mutex run_mutex_;
  std::optional<Run> run_;
  std::uint32_t ticks_ = 0;  // passes of the current run; the watcher's

  const std::shared_ptr<AvatarBox> avatar_ = std::make_shared<AvatarBox>();

  // Destroyed before what its jobs use.
  std::unique_ptr<Workers> workers_;

  std::mutex watch_mutex_;
  std::condition_variable watch_changed_;
  bool ending_ = false;
  bool poked_ = false;
  std::thread watcher_;
};

}  // namespace quimbly::phone
