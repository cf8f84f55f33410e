// What follows each kind of delivery in the program, as its module reacts to it: the pet made active,
// the tips, the refresh and the Quimbly window's event, in that order; and a refused delivery shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "inbox/inbox.h"
#include "library/deliveries.h"
#include "library/outfits.h"
#include "teaching/drafts/delivery.h"
#include "tool_cards/delivery.h"

namespace quimbly::inbox {
namespace {

// The program's kinds of delivery, in its order.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {tool_cards::delivery(), library::pet_delivery(), teaching::delivery(),
                                        library::outfit_delivery()};
  return all;
}

// The program as the reactions find it: every call noted, in order; `make_active` answers
// `settings_change`.
struct NotingReceiver final : Receiver {
  bool make_active(const std::string& pet_id) const override {
    calls.push_back("make_active " + pet_id);
    return settings_change;
  }
  void refresh() const override { calls.push_back("refresh"); }
  void show(std::string_view event, const json::Record& payload) const override {
    calls.push_back("show " + std::string(event) + " " + json::compact(payload));
  }
  void tip_used(std::string_view tip) const override { calls.push_back("tip " + std::string(tip)); }

  bool settings_change = true;
  mutable std::vector<std::string> calls;
};

// Every call a reaction makes, in order; `make_active` answers `settings_change`.
std::vector<std::string> reaction_to(const Outcome& outcome, bool settings_change) {
  NotingReceiver program;
  program.settings_change = settings_change;
  react(outcome, kinds(), program);
  return program.calls;
}

TEST(DeliveriesTest, EachKindReactsInTheProgramItsOwnWay) {
  const json::Record outfit = library::to_json(library::OutfitArrival{"tangerine", "sun", "Sun", true});
  struct Case {
    std::string name;
    Outcome outcome;
    bool settings_change;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"a new pet",
       Arrival{"pet", json::Record::parse(R"({"petId":"tangerine","name":"Tangerine","updated":false})")},
       true,
       {"make_active tangerine", "tip make-pet", "refresh",
        R"(show pet-arrived {"name":"Tangerine","updated":false})"}},
      // An update is no new pet: the tip suggesting one stays.
      {"an updated pet",
       Arrival{"pet", json::Record::parse(R"({"petId":"tangerine","name":"Tangerine","updated":true})")},
       true,
       {"make_active tangerine", "refresh", R"(show pet-arrived {"name":"Tangerine","updated":true})"}},
      // Settings that cannot change stop the reaction where the failure was shown.
      {"a pet whose settings cannot change",
       Arrival{"pet", json::Record::parse(R"({"petId":"tangerine","name":"Tangerine","updated":false})")},
       false,
       {"make_active tangerine"}},
      {"an outfit",
       Arrival{"outfit", outfit},
       true,
       {"make_active tangerine", "refresh",
        R"(show pet-arrived {"kind":"outfit","name":"Sun","outfitId":"sun","petId":"tangerine","updated":true})"}},
      {"an outfit whose settings cannot change", Arrival{"outfit", outfit}, false, {"make_active tangerine"}},
      {"a teaching package",
       Arrival{"teaching",
               json::Record::parse(R"({"petId":"mochi","draftId":"1700000000-0a1b2c3d","summary":"Learns to hop."})")},
       true,
       {"tip teach", "refresh", R"(show draft-arrived "Learns to hop.")"}},
      {"a tool proposal",
       Arrival{"tool", json::Record::parse(R"({"id":"deepwiki","ticket":"tool-0123","status":"received"})")},
       true,
       {R"(show settings-section "tools")"}},
      // The window is opened for a refusal too: a refused delivery must not pass unseen.
      {"a refusal", fail("Unknown package"), true, {"refresh", R"(show draft-failed "Unknown package")"}},
      {"a kind the program does not know", Arrival{"parcel", json::Record::object()}, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reaction_to(c.outcome, c.settings_change), c.calls) << c.name;
  }
}

}  // namespace
}  // namespace quimbly::inbox
