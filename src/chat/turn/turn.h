// The chat turn: the command that asks the brain one question and stores the answer.
//
//   "send_chat" {"token", "text", "at", "image"?, "files"?, "forceSearch"?, "screenshot"?,
//   "screenshotTopic"?} (async, any window) → the brain's result object with "turnId" and "topicId"
//   set. Its call may carry up to kMaxCallBytes, and its answer comes when the turn ends, however long
//   that takes (the brain's "chat" has no time limit, and a tool may wait for the user's approval). In
//   order, the first failure ending it:
//     1. the text trimmed is empty: t("host.enterMessage") (pictures and files do not count);
//     2. the snip card of "screenshot" gives the files and the picture (its texts; "image" and "files"
//        are then ignored), else "image" is read as the chat panel's picture (the picture's texts);
//     3. the brain is off: "disabled"; 4. no active pet: t("host.pickPet") or the pet reader's text;
//     5. a turn runs: t("chat.stopFirst").
//   From then on the turn is the active one: the pet window gets kMotionEvent {"at", "kind":
//   "thinking"}, `run` asks the brain, and whatever happens (an exception included, answered "crash")
//   the active turn is cleared, the pet window gets kMotionEvent {"kind": "idle" (an answer or
//   "stopped") or "error", plus "action" and "sleep" of the pet action the answer chose, when the pet
//   is still the same}, every window kChatUpdatedEvent, and after an answer the feature tips look at
//   the turn.
//
// The stored question is the marker (kSnipMarker from a snip card, else kPictureMarker with a picture),
// the file label (kFileLabel over the attached files' names joined by kFileSeparator), then the text
// as typed.
//
// Nothing of a turn (question, answer, the brain's parameters) is ever written to a log.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "brain/supervisor.h"
#include "chat/chat.h"
#include "chat/turn/features.h"
#include "chat_window/attached_picture.h"
#include "core/commands.h"
#include "core/threads.h"

namespace quimbly::chat::turn {

inline constexpr std::string_view kSnipMarker = "［截图］";
inline constexpr std::string_view kPictureMarker = "［图片］";
inline constexpr std::string_view kFileLabel = "［文件：{}］";
inline constexpr std::string_view kFileSeparator = "、";

// The most bytes a call of "send_chat" may carry: the largest pasted picture, and 64 MiB for the
// question and the attached files' texts as the page read them (each is cut to its budget only here):
// a text of the document library's largest, 32 MiB, twice over as JSON may write it.
inline constexpr std::size_t kMaxCallBytes = chat_window::kMaxPictureBase64 + (std::size_t{64} << 20);

// What a turn works with.
struct RunContext {
  const CompanionHandles& companion;
  Chat& chat;
  const Features& features;
  app::Threads& threads;  // the memory review's thread
  clock::Clock& clock;
  std::filesystem::path data_dir;
};

// Runs the accepted turn `turn` (the active one of `chat`) on the caller's thread, blocking for the
// whole brain call: its token leased for the pet, the turn recorded in its topic (the automatic
// choice; from a snip card a new topic or the chosen one), its files stored, the context built, the
// brain's "chat" called without a time limit, then the turn finished with the answer (the result's
// "text", else what was streamed), the steps (steps still running marked failed, t("host.interrupted"))
// and the sources, also after a failed or cancelled call. The pet's questions and the user's answers
// ("answers") are added to the stored question together with the answer; when that cannot be stored
// the answer alone is, and the turn fails with t("host.choiceSave"). After an answer, with the memory
// switch on, the memory review is scheduled. Errors: the host API's lease texts; t("host.topicGone")
// when the chosen topic is gone (nothing stored); t("host.historyWrite"); the context's; the brain's
// message, "stopped", "disabled" or "crash"; t("host.choiceSave"); t("host.answerSave").
Result<json::Value> run(const RunContext& context, brain::Client client, const Turn& turn);

// Adds "send_chat", whose turns draw on `features` and start their memory reviews on `threads` (which
// must outlive the table).
Status add_rows(commands::Table& table, std::shared_ptr<const Features> features, app::Threads& threads);

}  // namespace quimbly::chat::turn
