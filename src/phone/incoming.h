// What phones send to this computer: offers of files and text, the user's answer, the uploads that
// follow an accepted offer, and the record of what arrived.
//
// An offer comes from the phone's page with its files' names and sizes and/or a text. A phone the user
// trusts is accepted at once; any other is shown in the speech bubble, and its page waits (a long poll)
// for the user's "accept", "trust" or "reject". Trusting a phone gives it a secret (handed to its page
// with the answer, kept there) whose hash goes into `phone.json`; later offers and greetings count as
// the trusted phone's only when they bring the secret, since the phone's id is something anyone on the
// network can read and repeat. `phone.json` is only read to check them; it is written (the phone's
// "seen") only when id and secret match.
//
// What the bubble shows of an offer is what will be: each file under the name the storage will give it
// (`transfer::safe_name`), the device's name and the text with the direction controls that could make them
// read as something else taken out (`transfer::shown_text`).
//
// Bounds, since every page request may come from anyone on the network:
//  - an offer has at most kMaxOfferFiles files, each within the user's size limit ("maxMb"), and a text
//    of at most kMaxTextChars characters;
//  - at most kMaxOffers offers are kept: answered ones are forgotten kAnsweredKeptMs after their answer
//    (or once every file arrived), the oldest answered one first when room is needed; when every kept
//    offer still waits for the user, the oldest of them gives way (answered "rejected"), so that one
//    host with many addresses cannot keep other phones out, and a trusted phone's offer (accepted at
//    once) always gets in; only a table of offers whose files are all coming refuses ("phone.busy");
//  - a phone, known by its address and by its device id, has at most one offer waiting for the user: a
//    newer one replaces it, and the older one is answered "rejected"; one left unanswered for
//    kPendingKeptMs is rejected too, so that no phone can fill the table or keep the bubble busy;
//  - greetings beyond kGreetingsPerSecond a second from one address or one device are answered but
//    tell no window (nor move a trusted phone's "seen"): a flood of them would keep every page busy;
//  - each file of an accepted offer is taken once: a second upload of it, or one while it is still
//    coming, is refused ("phone.gone"); a failed upload may be sent again;
//  - an upload streams to its part file on a small pool of threads of its own (kUploadThreads, 503 past
//    its queue), so that uploads never hold up greetings and offers; it may take as long as its bytes
//    keep coming (a large file over weak Wi-Fi), and a sender that stops sending for a request's
//    deadline is cut off.
// Stored files go through `transfer::store` (a part file made exclusively, a safe name that replaces
// nothing); a text is saved as a new ".txt" file before the phone hears its offer was accepted, so that
// a text the receive folder cannot take is never reported as received: its page hears why, with the
// answer, and the bubble shows the text with the folder and why it was not saved. Each arrival is recorded in `phone.json` ("received",
// the newest kMaxReceived) and told to the pet, whose bubble then offers to show the file.
//
// Threads: any thread may call any function. `offers_` is locked only for lookups and changes, never
// while a file or `phone.json` is touched; the program's edges are called with no lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "phone/edges.h"
#include "phone/server.h"
#include "phone/settings.h"
#include "platform/page_channel.h"
#include "platform/trash.h"

namespace quimbly::phone {

inline constexpr std::size_t kMaxOfferFiles = 500;
inline constexpr std::size_t kMaxTextChars = 100'000;
inline constexpr std::size_t kMaxOffers = 64;
inline constexpr std::int64_t kAnsweredKeptMs = 6 * 3'600'000;
// An offer nobody answered is rejected after this long (as long as an idle link stays up).
inline constexpr std::int64_t kPendingKeptMs = 600'000;
inline constexpr std::size_t kMaxReceived = 5'000;
inline constexpr std::size_t kUploadThreads = 4;
inline constexpr std::size_t kQueuedUploads = 16;
// Greetings a second from one address, or one device, that the windows hear of; and the senders
// counted at once (past them, greetings from new ones tell no window until the counts' second is over).
inline constexpr int kGreetingsPerSecond = 4;
inline constexpr std::size_t kMaxGreeters = 4096;
// What of an offer's text the offer bubble shows, and the text bubble.
inline constexpr std::size_t kOfferTextChars = 80;
inline constexpr std::size_t kShownTextChars = 2'000;

// The bubble's modes and the pet window's events.
inline constexpr std::string_view kOfferMode = "phone-offer";
inline constexpr std::string_view kTextMode = "phone-text";
inline constexpr std::string_view kArrivedMode = "phone-arrived";
inline constexpr std::string_view kIncomingEvent = "phone-incoming";    // pet: something is coming
inline constexpr std::string_view kArrivedEvent = "phone-arrived";      // pet: {"path", "text"}
inline constexpr std::string_view kConnectedEvent = "phone-connected";  // every window: {"device"}

// The user's size limit as "phone.tooBig" names it, in `locale_id`: in MB below 1 GB ("10 MB"), else in
// GB to the nearest tenth, the tenth shown only where it is not 0 ("1 GB", "1.5 GB", "20 GB").
std::string size_limit(std::string_view locale_id, std::uint64_t max_mb);

class Incoming final : public Transfers, public std::enable_shared_from_this<Incoming> {
 public:
  // `waits`: where long polls wait (the link's watcher fires them). `pages`: the pet window and every
  // window hear of what comes. `trash`: where discarded files go with the "trash" setting. The rest are
  // the link's edges (edges.h). Every reference must outlive the incoming half.
  Incoming(clock::Clock& clock, Waits& waits, platform::PageChannel& pages, platform::Trash& trash,
           const CompanionFolder& companion, const UserFolders& folders, Bubble& bubble, Arrivals& arrivals);
  ~Incoming() override;
  Incoming(const Incoming&) = delete;
  Incoming& operator=(const Incoming&) = delete;

  // A phone greeted: a trusted phone's "seen" moves on when it brings its secret; the windows hear of it
  // (within kGreetingsPerSecond for its address and its device).
  void hello(const Device& device, const std::string& secret, const std::string& peer) override;
  // {"id", "status"} for an offer taken (and "error" for a trusted phone's text that could not be saved);
  // the refusal's text ("phone.nothing", "phone.tooBig", "phone.busy", "phone.notReady" while the
  // companion is not open).
  Result<json::Value> offer(const OfferBody& offer) override;
  Cancel wait(const std::string& id, std::int64_t wait_ms, std::function<void(std::optional<OfferAnswer>)> done) override;
  // Answers: 200 {"ok": true} once stored; refused with 409 and the reason: "phone.notAccepted";
  // "phone.gone" (no such file, or it is taken); "phone.broken" (no declared length, a length or body
  // that is not the announced size); "phone.noSpace" (also when the disk fills up midway);
  // "phone.notFinished" with the cause of any other failure to store it; the receive folder's error.
  // 503 when the uploads' queue is full.
  void receive(platform::http::Exchange& exchange, const std::string& id, std::uint64_t index) override;
  Cancel desk(std::uint64_t version, std::int64_t wait_ms, std::function<void(json::Value)> done) override;
  void download(platform::http::Exchange& exchange, const std::string& id, bool view) override;
  void download_all(platform::http::Exchange& exchange, const std::vector<std::string>& ids) override;
  // Every offer still waiting for the user is rejected.
  void link_stopped() override;

  // The user's answer to offer `id`: exactly "accept", "trust" or "reject". Errors: "phone.gone" (no
  // such offer), "unknown answer", and when trusting, the companion folder's or the write's text (the
  // offer then still waits). An offer already answered, or being answered, stays as it is. Its text is
  // saved before its page hears the answer (with "error" when it could not be).
  Status answer(const std::string& id, std::string_view answer);

  // Forgets the received files among `paths` and lets them go from the held files; with the "trash" setting, those inside the current
  // receive folder go to the trash. Never fails.
  void discard(const std::vector<std::string>& paths);

  // Offers kept (for tests of the bounds).
  std::size_t offer_count() const;

 private:
  struct Waiter {
    std::uint64_t token = 0;
    std::function<void(std::optional<OfferAnswer>)> done;
  };
  struct Offer {
    Device device;
    std::string peer;              // the address it came from ("" when not over the network)
    std::vector<Spec> files;
    std::optional<std::string> text;
    std::string status = "pending";
    std::string secret;            // given to its page when the user trusted the phone with it
    std::int64_t created = 0;
    std::int64_t answered = 0;     // Unix ms of its answer
    std::set<std::uint64_t> busy;  // files being uploaded
    std::set<std::uint64_t> done;  // files stored
    std::vector<std::string> stored;  // their names as stored, in the order they came
    std::vector<Waiter> waiters;
    bool answering = false;        // the user answered and its text is being saved: it still waits
    std::string error;             // why its text was not saved, for its page ("" when it was)
  };
  // What became of an accepted offer's text: where it was saved, or the folder and why not.
  struct TextSaved {
    std::optional<std::filesystem::path> path;
    std::string folder;
    std::string reason;
  };
  // Greetings counted in the second that began at `since`.
  struct Greeter {
    std::int64_t since = 0;
    int count = 0;
  };
  using Answered = std::vector<std::function<void()>>;

  // With `mutex_` held: forgets expired offers, and when the table is still full, the oldest answered
  // one or else the oldest still waiting (answered "rejected"); false when every offer is uploading.
  bool make_room_locked(std::int64_t now, Answered& calls);
  // With `mutex_` held: rejects the offers nobody answered in time.
  void expire_locked(std::int64_t now, Answered& calls);
  // With `mutex_` held: sets the status and hands the waiters' calls to `calls`.
  void settle_locked(Offer& offer, std::string status, Answered& calls);
  // Saves an accepted offer's text in the receive folder; no events.
  TextSaved save_text(const std::string& text) const;
  // The follow-up of an accepted offer once its page has heard: the pet hears, the text (saved or not)
  // is shown.
  void accepted(const Offer& offer, const TextSaved& saved);
  // Whether a greeting from `peer` and `device_id` may tell the windows (counted either way).
  bool greeting_told(const std::string& peer, const std::string& device_id);
  // A file of offer `id`, or a saved text (no offer): recorded, held and told.
  void arrived(const std::filesystem::path& path, bool is_text, const std::string& id);
  Result<std::filesystem::path> receive_folder(const Settings& settings) const;
  std::int64_t now() const;
  std::string local_stamp() const;

  // Sends `event` to the pet window; to every window.
  void to_pet(std::string_view event, const json::Record& payload);
  void to_all(std::string_view event, const json::Record& payload);

  clock::Clock& clock_;
  Waits& waits_;
  platform::PageChannel& pages_;
  platform::Trash& trash_;
  const CompanionFolder& companion_;
  const UserFolders& folders_;
  Bubble& bubble_;
  Arrivals& arrivals_;
  std::unique_ptr<Idle> idle_;
  mutable std::mutex mutex_;
  std::map<std::string, Offer> offers_;
  std::mutex greeters_mutex_;
  std::map<std::string, Greeter> greeters_;  // by "a" + address, "d" + device id
  // The uploads' threads: made with the first upload (under `mutex_`), joined first when destroyed.
  std::unique_ptr<Workers> uploads_;
};

}  // namespace quimbly::phone
