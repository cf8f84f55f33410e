// The parameters of the brain's "chat" call for one turn: what the user wrote, the topic's earlier turns
// and time note, the memory the topic works with, the document catalogue, the pet's persona and the
// actions it may play, the outside tool servers, the switches, and the attached files and picture.
//
// The parameters may carry secrets (the voice's key in "speak"): they are never logged, and no error
// text here contains any of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "chat/chat.h"
#include "chat/turn/features.h"
#include "companion/companion_settings.h"
#include "external/external.h"
#include "history/reads.h"
#include "history/turn_records.h"

namespace quimbly::chat::turn {

// Where the context is read from.
struct Sources {
  std::filesystem::path companion_dir;
  std::filesystem::path data_dir;
  std::filesystem::path library_dir;
  const external::External& external;
  const Features& features;
};

// The memory text a turn's topic is to work with now, compact JSON: the pet's persona as
// "personality", the notebooks' "profile", and their "user" and "notes" texts (empty with the memory
// switch off). The persona's and the notebooks' errors as they are.
Result<std::string> memory_now(const Sources& sources, const companion::Settings& settings, const Turn& turn);

// The parameters (keys in ascending order; the earlier turns, the outside tool servers and the files as
// records, in their declared layout) of the turn `begun`, with the memory text, topic and time note its
// start kept and read, and its topic id. In order, the first failure ending it:
//   1. the topic's web addresses when a search service is set or "followSearch" is on, else "webUrls"
//      null; error t("host.sourcesRead");
//   2. the topic's memory ("user" and "notes" only with the memory switch on): t("host.topicDataRead")
//      when the start kept none, t("host.topicDataBad") for stored text that is not JSON;
//   3. the library's catalogue: its error as it is;
//   4. the enabled outside tool servers, then the tool cards' servers: the latter's error as it is.
// "files" only with files, "speak" only with a voice, "image" and "imageSource" ("snip" or "upload")
// only with a picture.
Result<std::pair<json::Record, std::int64_t>> context(const Sources& sources, const companion::Settings& settings,
                                                     const history::BegunTurn& begun, const Turn& turn);

}  // namespace quimbly::chat::turn
