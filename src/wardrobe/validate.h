// The wardrobe checks: every outfit, schedule rule, activity, strip, gaze anchor and preference is
// checked here before it is stored or used, plus the list operations that take a deleted outfit out of
// a pet's records and find existing records while an outfit package is installed.
//
// Each check returns a validated copy (display names trimmed, schedule days in week order, "enabled"
// kept only when false) or its first failure as a fixed English text, which callers pass on unchanged;
// the texts are not localized. Plain functions over values: no state, no lock, any thread.
//
// Shared rules:
//  - The id form (outfit and activity ids): 1 to 32 bytes; the first a lower-case ASCII letter or a
//    digit, the others lower-case ASCII letters, digits, "_" or "-". Never trimmed.
//  - "default" is the pet's own look: accepted wherever an outfit is referred to, never an outfit id.
//    "auto" is the automatic choice: accepted only as a preference's outfit, never an outfit id.
//    Activity ids may be either word.
//  - Display names are trimmed of Unicode white space and must then have 1 to 40 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "wardrobe/records.h"

namespace quimbly::wardrobe {

inline constexpr std::size_t MAX_OUTFITS = 16;
inline constexpr std::size_t MAX_SCHEDULE_RULES = 32;
inline constexpr std::size_t MAX_ACTIVITIES = 16;
inline constexpr std::size_t MAX_OUTFIT_VARIANTS = 16;
inline constexpr std::size_t MAX_DISPLAY_NAME_CHARS = 40;
inline constexpr std::uint32_t MIN_FRAMES = 4;
inline constexpr std::uint32_t MAX_FRAMES = 32;
inline constexpr std::uint32_t MIN_FPS = 1;
inline constexpr std::uint32_t MAX_FPS = 12;
inline constexpr std::uint32_t MIN_PLAY_MS = 1000;
inline constexpr std::uint32_t MAX_PLAY_MS = 12000;
inline constexpr std::size_t MAX_STRIP_BYTES = 4'194'304;  // inclusive
inline constexpr std::uint32_t FRAME_WIDTH = 192;
inline constexpr std::uint32_t FRAME_HEIGHT = 208;

// True when `id` has the id form (reserved words not considered).
bool has_id_form(std::string_view id);

// Error: "Pet wardrobe outfit id is invalid: <id>" (bad form, "auto" or "default").
Status validate_outfit_id(std::string_view id);

// The path unchanged when absent or exactly "outfits/<id>-sleep.png" or "outfits/<id>-sleep.webp".
// Error: "Pet wardrobe outfit sleepStrip must be outfits/<id>-sleep.png or outfits/<id>-sleep.webp".
Result<std::optional<std::string>> validate_outfit_sleep_strip(std::string_view outfit_id,
                                                               const std::optional<std::string>& sleep_strip);

// Errors in order: the outfit id's; "Pet wardrobe outfit displayName is invalid: <id>";
// "Pet wardrobe outfit spritesheetPath must be outfits/<id>.webp or outfits/<id>.png"; the sleep
// strip's.
Result<PetOutfit> validate_single_outfit(const PetOutfit& outfit);

// Errors: "Pet wardrobe must list between 1 and 16 outfits"; each outfit's; "Pet wardrobe outfit id is
// duplicated: <id>"; "Pet wardrobe schedule must have at most 32 rules"; each rule's.
Result<PetWardrobe> validate_wardrobe(const PetWardrobe& wardrobe);

// True for "MM-DD" (5 bytes, "-" third; each half two digits or "+" and one digit) naming a real day;
// February always has 29 days.
bool parse_month_day(std::string_view text);

// Checks one rule against the known outfit ids. Errors, in this order:
//   "Pet wardrobe schedule references an unknown outfit: <outfit>"   (not "default", not known)
//   "Outfit schedule time must have different from/to values in HH:MM"
//   "Outfit schedule days must be a non-empty list of sun..sat"
//   "Outfit schedule dates must have from/to values in MM-DD"
//   "Outfit schedule rule needs at least one condition"
// The copy lists its days once each from "sun" to "sat" and keeps "enabled" only when false.
Result<OutfitScheduleRule> validate_schedule_rule(const OutfitScheduleRule& rule,
                                                  const std::set<std::string, std::less<>>& outfit_ids);

// Checks a pet's activities against its outfit ids. Errors, the first that applies:
//   "Pet activities must have at most 16 entries"
//   "Pet activity id is invalid: <id>", "Pet activity id is duplicated: <id>",
//   "Pet activity displayName must be 1..=40 chars: <id>",
//   the own strip's (validate_activity_animation),
//   "Pet activity outfitVariants must have at most 16 entries", each variant's.
// An absent or empty variant list comes out absent.
Result<std::vector<PetActivity>> validate_activities(const std::vector<PetActivity>& activities,
                                                     const std::vector<std::string>& outfit_ids);

// One strip of an activity: its own (`own_strip`) or an outfit variant's. Adds the outfit to
// `used_outfits`. Errors, in this order:
//   "Pet activity '<activity>' references an unknown outfit: <outfit>"
//   "Pet activity '<activity>' duplicates outfit: <outfit>"
//   "Pet activity spritesheetPath must be <a>.webp or <a>.png"  (a = "activities/<activity>" for the
//                                                               own strip, "activities/<activity>.<outfit>"
//                                                               for a variant)
//   "Pet activity frameCount must be between 4 and 32"
//   "Pet activity fps must be between 1 and 12"
//   "Pet activity duration must be between 1000 and 12000 ms"
Result<PetActivityAnimation> validate_activity_animation(std::string_view activity_id, std::string_view outfit_id,
                                                         std::string_view spritesheet_path, std::uint32_t frame_count,
                                                         std::uint32_t fps, bool own_strip,
                                                         const std::set<std::string, std::less<>>& outfit_ids,
                                                         std::set<std::string, std::less<>>& used_outfits);

// An activity entry of an outfit package whose outfit is `package_outfit`. `is_variant` is set when the
// pet already has this activity for another outfit: the strip is then the variant's. Errors:
//   "Pet activity id is invalid: <id>", "Pet activity displayName must be 1..=40 chars: <id>",
//   "Outfit package activity '<id>' must target outfit '<package outfit>'",
//   "Outfit package activity '<id>' must only target outfit '<package outfit>'", the strip's.
// The copy has no outfit variants.
Result<PetActivity> validate_outfit_activity_entry(const PetActivity& entry, std::string_view package_outfit,
                                                   bool is_variant);

// (strip path, frame count) of the activity's own strip, then of each variant in order.
std::vector<std::pair<std::string, std::uint32_t>> activity_strip_specs(const PetActivity& activity);

// Checks a strip file's bytes; returns "png" or "webp" after the content. Errors, in this order:
//   "Pet activity spritesheet size is invalid"   (empty or over 4,194,304 bytes)
//   "Pet activity frameCount is out of range"    (outside 4 to 32)
//   "Pet activity spritesheet must be PNG or WebP"
//   the image reader's text (header)
//   "Pet activity strip must be <frames × 192> x 208, got <w> x <h>"
//   the decoder's text (the whole picture is decoded; frames are not tested for content)
Result<std::string> validate_activity_strip(std::string_view bytes, std::uint32_t frame_count);

// The anchor unchanged when x and y are finite and within [0, 1].
// Error: "gazeAnchor must contain finite normalized x and y in [0, 1]".
Result<GazeAnchor> validate_gaze_anchor(const GazeAnchor& anchor);

// A pet's chosen activities, checked against the ids of `activities` (the pet's, absent when it has
// none). None gives none; repeated ids keep their first place. Error: "Unknown pet activity: <id>".
Result<std::optional<std::vector<std::string>>> validate_activity_preference(
    const std::optional<std::vector<PetActivity>>& activities, const std::optional<std::vector<std::string>>& ids);

// A pet's wardrobe preference, checked against `wardrobe` (the pet's, absent when it has none). The
// outfit is trimmed; empty or "auto" makes it absent. None in, or both members absent out, gives none.
// Errors: "Unknown wardrobe outfit: <trimmed>", "Outfit schedule must have at most 32 rules", each
// rule's.
Result<std::optional<PetWardrobePreference>> validate_wardrobe_preference(
    const std::optional<PetWardrobe>& wardrobe, const std::optional<PetWardrobePreference>& preference);

// ---- Removing a deleted outfit and finding records ------------------------------------------------

// Drops every rule that puts on `outfit_id`; the others keep their order.
void remove_outfit_rules(std::vector<OutfitScheduleRule>& schedule, std::string_view outfit_id);

// Drops every activity drawn for `outfit_id` (with all its strips) and every variant for it from the
// other activities; an activity left without variants loses its "outfitVariants". Returns the strip
// paths no longer used, in the order they were dropped.
std::vector<std::string> remove_outfit_activities(std::vector<PetActivity>& activities, std::string_view outfit_id);

// The first element whose key equals the text byte for byte, or null. The pointer lives as long as the
// list is not changed.
PetOutfit* find_outfit(std::vector<PetOutfit>& outfits, std::string_view id);
OutfitScheduleRule* find_rule(std::vector<OutfitScheduleRule>& schedule, std::string_view outfit);
PetActivity* find_activity(std::vector<PetActivity>& activities, std::string_view id);
PetActivityAnimation* find_variant(PetActivity& activity, std::string_view outfit_id);

}  // namespace quimbly::wardrobe
