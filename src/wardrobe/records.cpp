/*
 * Ties each wardrobe record type to a table of its JSON keys and member pointers, and generates
 * the functions that read and write it from that table. A read enters through `from_json` or
 * `from_node` and walks the table to fill a default-constructed record. Where a record has a
 * `to_json`, it walks the same table in the same order, so one edit to a table changes both
 * directions. The tables are constants with no shared mutable state. In every table the required
 * fields come before the others, and the array form relies on that.
 */
#include "wardrobe/records.h"

#include <tuple>

namespace quimbly::wardrobe {
namespace {

using json::field;
using json::Presence;
using json::shape;

// For std::optional members: an absent key and an explicit null both read as none, and writing
// leaves the key out, so a rewritten record no longer shows which of the two it was.
constexpr auto kOptional = Presence::optional;
// An absent key keeps what the record's default constructor set, and the key is always written.
// Unlike with kOptional, an explicit null is not treated as absence but handed to the member's own
// type to accept or refuse.
constexpr auto kDefaulted = Presence::defaulted;

// Each record's JSON form, in the order its fields are read in the array form and written.
const auto kTimeRange = shape("OutfitTimeRange", true,
                              std::tuple{field("from", &OutfitTimeRange::from),
                                         field("to", &OutfitTimeRange::to)});

const auto kDateRange = shape("OutfitDateRange", true,
                              std::tuple{field("from", &OutfitDateRange::from),
                                         field("to", &OutfitDateRange::to)});

// Nothing is required, so `{}` and `[]` both read as a record with all three parts empty. In the
// array form a later part needs a placeholder before it: `[null, null, x]` sets only `dates`.
const auto kWhen = shape("OutfitScheduleWhen", true,
                         std::tuple{field("time", &OutfitScheduleWhen::time, kOptional),
                                    field("days", &OutfitScheduleWhen::days, kOptional),
                                    field("dates", &OutfitScheduleWhen::dates, kOptional)});

// Keep `enabled` last. The array length is checked only against the number of required fields,
// here 2, so with an optional field in front a two-item array would pass and leave `when` unread.
const auto kRule = shape("OutfitScheduleRule", true,
                         std::tuple{field("outfit", &OutfitScheduleRule::outfit),
                                    field("when", &OutfitScheduleRule::when),
                                    field("enabled", &OutfitScheduleRule::enabled, kOptional)});

const auto kOutfit = shape("PetOutfit", true,
                           std::tuple{field("id", &PetOutfit::id),
                                      field("displayName", &PetOutfit::displayName),
                                      field("spritesheetPath", &PetOutfit::spritesheetPath),
                                      field("sleepStrip", &PetOutfit::sleepStrip, kOptional)});

// A wardrobe read without `schedule` is written back with it, because defaulted fields are never
// left out.
const auto kWardrobe = shape("PetWardrobe", true,
                             std::tuple{field("outfits", &PetWardrobe::outfits),
                                        field("schedule", &PetWardrobe::schedule, kDefaulted)});

const auto kGazeAnchor = shape("GazeAnchor", true,
                               std::tuple{field("x", &GazeAnchor::x), field("y", &GazeAnchor::y)});

const auto kAnimation =
    shape("PetActivityAnimation", true,
          std::tuple{field("outfitId", &PetActivityAnimation::outfitId),
                     field("spritesheetPath", &PetActivityAnimation::spritesheetPath),
                     field("frameCount", &PetActivityAnimation::frameCount),
                     field("fps", &PetActivityAnimation::fps)});

// Six fields are required out of seven, so arrays of 6 or 7 items are accepted. The error for a
// short one names the full count: 5 items give "invalid length 5, expected struct PetActivity with
// 7 elements".
const auto kActivity = shape("PetActivity", true,
                             std::tuple{field("id", &PetActivity::id),
                                        field("displayName", &PetActivity::displayName),
                                        field("outfitId", &PetActivity::outfitId),
                                        field("spritesheetPath", &PetActivity::spritesheetPath),
                                        field("frameCount", &PetActivity::frameCount),
                                        field("fps", &PetActivity::fps),
                                        field("outfitVariants", &PetActivity::outfitVariants, kOptional)});

const auto kPreference =
    shape("PetWardrobePreference", true,
          std::tuple{field("outfit", &PetWardrobePreference::outfit, kOptional),
                     field("schedule", &PetWardrobePreference::schedule, kOptional)});

// Looser than kOutfit: only `id` must be present, so `["a"]` is a complete array form here but too
// short for a PetOutfit.
const auto kPackageOutfit =
    shape("OutfitPackageOutfit", true,
          std::tuple{field("id", &OutfitPackageOutfit::id),
                     field("displayName", &OutfitPackageOutfit::displayName, kOptional),
                     field("spritesheetPath", &OutfitPackageOutfit::spritesheetPath, kOptional),
                     field("sleepStrip", &OutfitPackageOutfit::sleepStrip, kOptional)});

// To give `scheduleRule` in the array form, `activities` must be given too, since items are
// matched by position.
const auto kPackageManifest =
    shape("OutfitPackageManifest", true,
          std::tuple{field("petId", &OutfitPackageManifest::petId),
                     field("outfit", &OutfitPackageManifest::outfit),
                     field("activities", &OutfitPackageManifest::activities, kDefaulted),
                     field("scheduleRule", &OutfitPackageManifest::scheduleRule, kOptional)});

}  // namespace

// The same three operations for every record, each a one-liner over its shape.
#define QUIMBLY_WARDROBE_READERS(Type, kShape)                                                        \
  Result<Type> Type::from_node(const json::Node& node) { return json::read_record<Type>(node, kShape); } \
  Result<Type> Type::from_json(const json::Value& value) { return json::read<Type>(value); }
// `to_json` is a free function in the record's own namespace so that argument-dependent lookup
// finds it when a record is nested in another one being written.
#define QUIMBLY_WARDROBE_RECORD(Type, kShape)       \
  QUIMBLY_WARDROBE_READERS(Type, kShape)            \
  json::Record to_json(const Type& record) { return json::write_record(record, kShape); }

QUIMBLY_WARDROBE_RECORD(OutfitTimeRange, kTimeRange)
QUIMBLY_WARDROBE_RECORD(OutfitDateRange, kDateRange)
QUIMBLY_WARDROBE_RECORD(OutfitScheduleWhen, kWhen)
QUIMBLY_WARDROBE_RECORD(OutfitScheduleRule, kRule)
QUIMBLY_WARDROBE_RECORD(PetOutfit, kOutfit)
QUIMBLY_WARDROBE_RECORD(PetWardrobe, kWardrobe)
QUIMBLY_WARDROBE_RECORD(GazeAnchor, kGazeAnchor)
QUIMBLY_WARDROBE_RECORD(PetActivityAnimation, kAnimation)
QUIMBLY_WARDROBE_RECORD(PetActivity, kActivity)
QUIMBLY_WARDROBE_RECORD(PetWardrobePreference, kPreference)
QUIMBLY_WARDROBE_READERS(OutfitPackageOutfit, kPackageOutfit)
QUIMBLY_WARDROBE_READERS(OutfitPackageManifest, kPackageManifest)

#undef QUIMBLY_WARDROBE_RECORD
#undef QUIMBLY_WARDROBE_READERS

}  // namespace quimbly::wardrobe
