#include "teaching/contract.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/resources.h"

namespace quimbly::teaching {
namespace {

// The contract is part of the program: anything wrong with it is a defect of the build.
[[noreturn]] void stop(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

// The limit `key` of "limits" as a T, or the process stops with the key.
template <class T>
T limit(const json::Value& limits, const char* key) {
  auto found = limits.find(key);
  if (found == limits.end() || !found->is_number_integer()) stop(key);
  if (!found->is_number_unsigned() && found->get<std::int64_t>() < 0) stop(key);
  const std::uint64_t value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max()) stop(key);
  return static_cast<T>(value);
}

}  // namespace

std::string_view contract_text() {
  auto text = resources::find(kContractPath);
  if (!text) stop("teaching contract");
  return *text;
}

json::Value contract() {
  auto parsed = json::parse(contract_text());
  if (!parsed || !parsed->is_object()) stop("teaching contract");
  return std::move(*parsed);
}

Limits limits() {
  const json::Value document = contract();
  auto found = document.find("limits");
  const json::Value& values = found != document.end() && found->is_object() ? *found : json::Value::object();
  Limits out;
  out.max_frames = limit<std::size_t>(values, "maxFrames");
  out.min_frame_ms = limit<std::uint32_t>(values, "minFrameMs");
  out.max_frame_ms = limit<std::uint32_t>(values, "maxFrameMs");
  out.max_actions = limit<std::size_t>(values, "maxActions");
  out.max_rules = limit<std::size_t>(values, "maxRules");
  out.max_steps = limit<std::size_t>(values, "maxSteps");
  out.max_repeat = limit<std::uint32_t>(values, "maxRepeat");
  out.max_wait_ms = limit<std::uint32_t>(values, "maxWaitMs");
  out.max_image_bytes = limit<std::uint64_t>(values, "maxImageBytes");
  out.max_label = limit<std::size_t>(values, "maxLabel");
  out.max_summary = limit<std::size_t>(values, "maxSummary");
  out.max_minutes = static_cast<double>(limit<std::uint64_t>(values, "maxMinutes"));
  auto events = document.find("events");
  if (events == document.end() || !events->is_object()) stop("teaching contract");
  // A generic object keeps its keys in byte order: the names come out sorted.
  for (const auto& event : events->items()) out.events.push_back(event.key());
  return out;
}

}  // namespace quimbly::teaching
