// What the phone link takes from the rest of the program, each a small interface named for what it is.
// The program implements them over its real objects (app/phone_wiring.cpp): the companion is opened,
// the settings read and the holding area set up after the link is made, the bubble and the tips belong
// to the chat, and the network and the user's folders are the desktop's backends, so none of them can
// be handed over as an object when the link is made. Tests give small fakes.
//
// Threads: the link calls them from any thread (the routes' workers, the uploads' threads, the command
// handlers), with none of its locks held; an implementation must not call back into the link.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::phone {

// The companion folder, where `phone.json` is.
class CompanionFolder {
 public:
  virtual ~CompanionFolder() = default;
  // An error until the companion is open.
  virtual Result<std::filesystem::path> companion_dir() const = 0;
};

// The speech bubble beside the pet.
class Bubble {
 public:
  virtual ~Bubble() = default;
  // Opens it, unfocused, on `payload` ({"at", "mode", the mode's keys}); failures are ignored.
  virtual void open(const json::Value& payload) = 0;
};

// The pet the user has chosen.
class ActivePet {
 public:
  virtual ~ActivePet() = default;
  // Its display name; an error when there is none.
  virtual Result<std::string> name() const = 0;
};

// The local network as the link may use it.
class LocalNetwork {
 public:
  virtual ~LocalNetwork() = default;
  // The user's "localNetwork" switch.
  virtual bool allowed() const = 0;
  // The address of the page link (`rules::pick_address` over the machine's interfaces); none without a
  // usable network. It may wait on the network.
  virtual std::optional<std::string> address() const = 0;
};

// The user's folders on this computer.
class UserFolders {
 public:
  virtual ~UserFolders() = default;
  // The Downloads folder (the default receive folder is in it); none when there is none.
  virtual std::optional<std::filesystem::path> downloads() const = 0;
  // Opens `folder` in the file manager. Error: the desktop's text.
  virtual Status open_folder(const std::filesystem::path& folder) = 0;
};

// The tips, which stop suggesting a feature once it has been used.
class Tips {
 public:
  virtual ~Tips() = default;
  // The phone link was used.
  virtual void phone_used() = 0;
};

// The files held beside the pet.
class HeldFiles {
 public:
  virtual ~HeldFiles() = default;
  // Their paths, as the holding area lists them; none before it is open.
  virtual std::vector<std::string> held_paths() const = 0;
};

// Where what the phone sends is held: beside the pet, whether or not the pet is on the screen.
class Arrivals {
 public:
  virtual ~Arrivals() = default;
  // A file or a saved text was stored at `path`; `offer` is the offer it came with (the files of one
  // offer are held together). Failures are the holder's own.
  virtual void hold(const std::filesystem::path& path, bool is_text, const std::string& offer) = 0;
  // Received files the user discarded: they are held no more.
  virtual void let_go(const std::vector<std::string>& paths) = 0;
};

}  // namespace quimbly::phone
