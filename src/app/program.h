// The program object: one a run, whose members are the subsystems' objects. The start-up
// (`app_runtime::build`) and the set-up steps (`app_setup`) make them in dependency order as what they
// need comes to exist; a member made by a later step stays empty until that step has run. Each
// subsystem takes what it uses in its constructor: references to the real objects, or a narrow
// interface declared in its own header where the real object sits above it, which an adapter in `app/`
// implements. The managed-state registry gets the members the command rows take.
//
// Lifetime: made before the App it is built on, ended after it, so that the App's threads and workers,
// which use the members, are joined while the members still exist.
#pragma once

#include <memory>

namespace quimbly::phone {
class Phone;
class Incoming;
class Outgoing;
}  // namespace quimbly::phone
namespace quimbly::file_transfer::state {
class Lab;
}
namespace quimbly::phone_wiring {
class Edges;
class HoldingEdges;
}

namespace quimbly::app {

struct Program {
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The phone link and the holding area, each with the program's side of its edges (app/phone_wiring.h):
  // the link with its two halves (made at start), the held files (made by their set-up step).
  std::unique_ptr<phone_wiring::Edges> phone_edges;
  std::shared_ptr<phone::Phone> phone;
  std::shared_ptr<phone::Incoming> phone_incoming;
  std::shared_ptr<phone::Outgoing> phone_outgoing;
  std::unique_ptr<phone_wiring::HoldingEdges> holding_edges;
  std::shared_ptr<file_transfer::state::Lab> held_files;
};

}  // namespace quimbly::app
