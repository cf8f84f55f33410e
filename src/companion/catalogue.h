// The model services the companion can talk to: a catalogue packed into the executable
// (resources/companion/services.json), fifteen services in a fixed order, each with its display name,
// default address, API kind and whether it needs a key.
//
// Pure lookups over packed data: any thread may call them.
#pragma once

#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::companion {

// The catalogue entry of a service id, {"label", "baseUrl", "protocol", "keyRequired"}, keys in the
// catalogue's order. The id must equal a key exactly, letter case included. Error, localized:
// "host.unknownService".
Result<json::Record> service_info(std::string_view service);

// The service ids in the catalogue's order.
std::vector<std::string> service_ids();

}  // namespace quimbly::companion
