/*
 * Turns wardrobe records and strip bytes into normalized copies, or stops at the first rule they
 * break. The larger checks build on the smaller ones: a wardrobe check runs the outfit check for
 * each outfit, gathers the accepted ids in a set, and then tests the schedule rules against that
 * set. Activity checks work the same way, with a second set that carries the outfits already used
 * from one strip of an activity to the next. Ids are checked before the file paths built from them
 * are compared. The functions at the end edit or search lists in place and do no checking, so they
 * take the records as they are.
 */
#include "wardrobe/validate.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/image.h"
#include "base/utf8.h"

namespace quimbly::wardrobe {
namespace {

using IdSet = std::set<std::string, std::less<>>;

// The order matters: validate_schedule_rule uses a name's position here as its index and writes
// the days back in this order.
constexpr std::array<std::string_view, 7> WEEK = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// The trimmed name when it has 1 to 40 characters.
std::optional<std::string> trimmed_display_name(std::string_view name) {
  // Only the ends are trimmed, and the limit counts characters rather than bytes. "  Rain coat "
  // becomes "Rain coat" with 9 characters, while a name of white space alone counts 0 and gives
  // none.
  std::string_view trimmed = utf8::trim(name);
  std::size_t chars = utf8::count(trimmed);
  if (chars < 1 || chars > MAX_DISPLAY_NAME_CHARS) return std::nullopt;
  return std::string(trimmed);
}

// Two digits, or "+" and one digit.
std::optional<unsigned> two_place_number(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() != 2) return std::nullopt;
  // "+7" gives 7, while "-7", " 7" and "7" give none.
  if (text[0] == '+' && digit(text[1])) return static_cast<unsigned>(text[1] - '0');
  if (digit(text[0]) && digit(text[1])) return static_cast<unsigned>((text[0] - '0') * 10 + (text[1] - '0'));
  return std::nullopt;
}

// Reads two numbers at fixed places, so "09:30" gives (9, 30) and the four-byte "9:30" gives none.
// The size test comes first because it keeps text[2] and both substr calls within the text. Ranges
// are left to the callers.
std::optional<std::pair<unsigned, unsigned>> split_pair(std::string_view text, char separator) {
  if (text.size() != 5 || text[2] != separator) return std::nullopt;
  auto first = two_place_number(text.substr(0, 2));
  auto second = two_place_number(text.substr(3, 2));
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

// The numbers are unsigned, so upper bounds are enough: "00:00" and "23:59" pass, "24:00" does
// not.
bool parse_hour_minute(std::string_view text) {
  auto parts = split_pair(text, ':');
  return parts && parts->first <= 23 && parts->second <= 59;
}

// "default" passes without being in the set. "auto" has no special treatment here, so it passes
// only if the set holds it. The form is tested as well because validate_activities fills its set
// from a caller's list without checking the ids.
bool is_known_outfit_reference(std::string_view outfit, const IdSet& outfit_ids) {
  return has_id_form(outfit) && (outfit == "default" || outfit_ids.contains(outfit));
}

}  // namespace

bool has_id_form(std::string_view id) {
  // The empty test must come before id[0] is read. A one-byte id such as "a" leaves nothing for
  // all_of, which is then true.
  if (id.empty() || id.size() > 32) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [&](char c) { return lower_or_digit(c) || c == '_' || c == '-'; });
}

Status validate_outfit_id(std::string_view id) {
  // Both reserved words have a valid id form, so has_id_form alone would let them through.
  if (!has_id_form(id) || id == "auto" || id == "default") return fail("Pet wardrobe outfit id is invalid: {}", id);
  return ok();
}

// Compares the whole path with the two names built from the id, so another folder, extension or
// letter case is refused. The id itself is not checked here; validate_single_outfit does that
// before calling.
Result<std::optional<std::string>> validate_outfit_sleep_strip(std::string_view outfit_id,
                                                               const std::optional<std::string>& sleep_strip) {
  if (!sleep_strip) return std::optional<std::string>{};
  const std::string png = fmt::format("outfits/{}-sleep.png", outfit_id);
  const std::string webp = fmt::format("outfits/{}-sleep.webp", outfit_id);
  if (*sleep_strip != png && *sleep_strip != webp) {
    return fail("Pet wardrobe outfit sleepStrip must be {} or {}", png, webp);
  }
  return sleep_strip;
}

Result<PetOutfit> validate_single_outfit(const PetOutfit& outfit) {
  // Must come first, since the id becomes part of the sheet and sleep strip paths compared below.
  QUIMBLY_TRY(validate_outfit_id(outfit.id));
  auto name = trimmed_display_name(outfit.displayName);
  if (!name) return fail("Pet wardrobe outfit displayName is invalid: {}", outfit.id);
  const std::string webp = fmt::format("outfits/{}.webp", outfit.id);
  const std::string png = fmt::format("outfits/{}.png", outfit.id);
  if (outfit.spritesheetPath != webp && outfit.spritesheetPath != png) {
    return fail("Pet wardrobe outfit spritesheetPath must be {} or {}", webp, png);
  }
  // The copy carries the id and sheet path over unchanged; the name is replaced by its trimmed
  // form.
  PetOutfit out = outfit;
  out.displayName = std::move(*name);
  out.sleepStrip = QUIMBLY_TRY(validate_outfit_sleep_strip(outfit.id, outfit.sleepStrip));
  return out;
}

Result<PetWardrobe> validate_wardrobe(const PetWardrobe& wardrobe) {
  if (wardrobe.outfits.empty() || wardrobe.outfits.size() > MAX_OUTFITS) {
    return fail("Pet wardrobe must list between 1 and {} outfits", MAX_OUTFITS);
  }
  PetWardrobe out;
  IdSet ids;
  // This loop must finish before the rules are checked: it fills the id set they are tested
  // against, so a rule may name an outfit anywhere in the list.
  for (const PetOutfit& outfit : wardrobe.outfits) {
    PetOutfit checked = QUIMBLY_TRY(validate_single_outfit(outfit));
    // insert reports false when the id is already there, so the second of two outfits with the
    // same id fails.
    if (!ids.insert(checked.id).second) return fail("Pet wardrobe outfit id is duplicated: {}", checked.id);
    out.outfits.push_back(std::move(checked));
  }
  if (wardrobe.schedule.size() > MAX_SCHEDULE_RULES) {
    return fail("Pet wardrobe schedule must have at most {} rules", MAX_SCHEDULE_RULES);
  }
  for (const OutfitScheduleRule& rule : wardrobe.schedule) {
    OutfitScheduleRule checked = QUIMBLY_TRY(validate_schedule_rule(rule, ids));
    out.schedule.push_back(std::move(checked));
  }
  return out;
}

bool parse_month_day(std::string_view text) {
  static constexpr std::array<unsigned, 12> DAYS = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  auto parts = split_pair(text, '-');
  if (!parts) return false;
  auto [month, day] = *parts;
  // The month is tested before it is used as an index; month 0 would otherwise read outside DAYS.
  // "02-29" passes because no year is known, while "02-30" and "04-31" fail.
  return month >= 1 && month <= 12 && day >= 1 && day <= DAYS[month - 1];
}

Result<OutfitScheduleRule> validate_schedule_rule(const OutfitScheduleRule& rule, const IdSet& outfit_ids) {
  if (!is_known_outfit_reference(rule.outfit, outfit_ids)) {
    return fail("Pet wardrobe schedule references an unknown outfit: {}", rule.outfit);
  }
  // Starts empty rather than as a copy, so a condition gets into the result only after its check
  // has passed.
  OutfitScheduleRule out;
  out.outfit = rule.outfit;
  const OutfitScheduleWhen& when = rule.when;
  if (when.time) {
    // The two ends need not be in order: 22:00 to 06:00 passes.
    if (!parse_hour_minute(when.time->from) || !parse_hour_minute(when.time->to) || when.time->from == when.time->to) {
      return fail("Outfit schedule time must have different from/to values in HH:MM");
    }
    out.when.time = when.time;
  }
  if (when.days) {
    // Marking days by their index removes repeats and sorts in one pass: {"fri", "mon", "fri"}
    // sets places 5 and 1, and comes out as {"mon", "fri"}.
    std::array<bool, WEEK.size()> present{};
    for (const std::string& day : *when.days) {
      auto found = std::find(WEEK.begin(), WEEK.end(), day);
      if (found == WEEK.end()) return fail("Outfit schedule days must be a non-empty list of sun..sat");
      present[static_cast<std::size_t>(found - WEEK.begin())] = true;
    }
    // A present but empty list is an error and not the same as no "days" condition; the loop above
    // has nothing to refuse in it.
    if (when.days->empty()) return fail("Outfit schedule days must be a non-empty list of sun..sat");
    out.when.days.emplace();
    for (std::size_t i = 0; i < WEEK.size(); ++i) {
      if (present[i]) out.when.days->emplace_back(WEEK[i]);
    }
  }
  if (when.dates) {
    // Unlike the time window, equal ends pass, giving a single day. The ends may also run over the
    // new year, as in 12-20 to 01-05.
    if (!parse_month_day(when.dates->from) || !parse_month_day(when.dates->to)) {
      return fail("Outfit schedule dates must have from/to values in MM-DD");
    }
    out.when.dates = when.dates;
  }
  if (!when.time && !when.days && !when.dates) return fail("Outfit schedule rule needs at least one condition");
  // The comparison with the optional is true only for a present false. A present true is dropped,
  // so it comes out equal to a rule that never had "enabled".
  if (rule.enabled == false) out.enabled = false;
  return out;
}

Result<PetActivityAnimation> validate_activity_animation(std::string_view activity_id, std::string_view outfit_id,
                                                         std::string_view spritesheet_path, std::uint32_t frame_count,
                                                         std::uint32_t fps, bool own_strip, const IdSet& outfit_ids,
                                                         IdSet& used_outfits) {
  if (!is_known_outfit_reference(outfit_id, outfit_ids)) {
    return fail("Pet activity '{}' references an unknown outfit: {}", activity_id, outfit_id);
  }
  // The set must be the same one for all strips of an activity and a new one for the next
  // activity. Since the own strip is checked first, a variant for the activity's own outfit fails
  // here too.
  if (!used_outfits.emplace(outfit_id).second) {
    return fail("Pet activity '{}' duplicates outfit: {}", activity_id, outfit_id);
  }
  // For activity "nap" and outfit "rain" the own strip is "activities/nap" and the variant
  // "activities/nap.rain". An id cannot contain a dot, so the two kinds of name never clash. The
  // callers check the activity id's form first.
  const std::string stem = own_strip ? fmt::format("activities/{}", activity_id)
                                     : fmt::format("activities/{}.{}", activity_id, outfit_id);
  const std::string webp = stem + ".webp";
  const std::string png = stem + ".png";
  if (spritesheet_path != webp && spritesheet_path != png) {
    return fail("Pet activity spritesheetPath must be {} or {}", webp, png);
  }
  if (frame_count < MIN_FRAMES || frame_count > MAX_FRAMES) {
    return fail("Pet activity frameCount must be between {} and {}", MIN_FRAMES, MAX_FRAMES);
  }
  if (fps < MIN_FPS || fps > MAX_FPS) return fail("Pet activity fps must be between {} and {}", MIN_FPS, MAX_FPS);
  // frame_count × 1000 / fps within [1000, 12000] ms, in whole numbers.
  if (frame_count < fps || std::uint64_t{frame_count} * 1000 > std::uint64_t{fps} * MAX_PLAY_MS) {
    // 4 frames at 5 fps last 800 ms and 32 frames at 2 fps last 16000 ms, so both end here; 12
    // frames at 12 fps last exactly 1000 ms and pass. Multiplying instead of dividing avoids
    // rounding.
    return fail("Pet activity duration must be between {} and {} ms", MIN_PLAY_MS, MAX_PLAY_MS);
  }
  return PetActivityAnimation{std::string(outfit_id), std::string(spritesheet_path), frame_count, fps};
}

Result<std::vector<PetActivity>> validate_activities(const std::vector<PetActivity>& activities,
                                                     const std::vector<std::string>& outfit_ids) {
  if (activities.size() > MAX_ACTIVITIES) return fail("Pet activities must have at most {} entries", MAX_ACTIVITIES);
  const IdSet known(outfit_ids.begin(), outfit_ids.end());
  IdSet seen;
  std::vector<PetActivity> out;
  for (const PetActivity& activity : activities) {
    if (!has_id_form(activity.id)) return fail("Pet activity id is invalid: {}", activity.id);
    if (!seen.insert(activity.id).second) return fail("Pet activity id is duplicated: {}", activity.id);
    auto name = trimmed_display_name(activity.displayName);
    if (!name) return fail("Pet activity displayName must be 1..={} chars: {}", MAX_DISPLAY_NAME_CHARS, activity.id);
    // New for each activity, so different activities may be drawn for the same outfit.
    IdSet used;
    PetActivityAnimation own = QUIMBLY_TRY(validate_activity_animation(
        activity.id, activity.outfitId, activity.spritesheetPath, activity.frameCount, activity.fps, true, known, used));
    PetActivity checked{activity.id, std::move(*name), std::move(own.outfitId), std::move(own.spritesheetPath),
                        own.frameCount, own.fps, std::nullopt};
    if (activity.outfitVariants) {
      if (activity.outfitVariants->size() > MAX_OUTFIT_VARIANTS) {
        return fail("Pet activity outfitVariants must have at most {} entries", MAX_OUTFIT_VARIANTS);
      }
      std::vector<PetActivityAnimation> variants;
      for (const PetActivityAnimation& variant : *activity.outfitVariants) {
        PetActivityAnimation checked_variant = QUIMBLY_TRY(validate_activity_animation(
            activity.id, variant.outfitId, variant.spritesheetPath, variant.frameCount, variant.fps, false, known, used));
        variants.push_back(std::move(checked_variant));
      }
      // An empty list is turned into none here because to_json would write a present empty one as
      // [].
      if (!variants.empty()) checked.outfitVariants = std::move(variants);
    }
    out.push_back(std::move(checked));
  }
  return out;
}

Result<PetActivity> validate_outfit_activity_entry(const PetActivity& entry, std::string_view package_outfit,
                                                   bool is_variant) {
  if (!has_id_form(entry.id)) return fail("Pet activity id is invalid: {}", entry.id);
  auto name = trimmed_display_name(entry.displayName);
  if (!name) return fail("Pet activity displayName must be 1..={} chars: {}", MAX_DISPLAY_NAME_CHARS, entry.id);
  // From here on the entry's outfit is the package's, so the strip check below can call it unknown
  // only when its id form is bad.
  if (entry.outfitId != package_outfit) {
    return fail("Outfit package activity '{}' must target outfit '{}'", entry.id, package_outfit);
  }
  // A present but empty list is let through; the copy is built without variants either way.
  if (entry.outfitVariants && !entry.outfitVariants->empty()) {
    return fail("Outfit package activity '{}' must only target outfit '{}'", entry.id, package_outfit);
  }
  const IdSet known{std::string(package_outfit)};
  IdSet used;
  // The last flag picks the file name: with is_variant set, "nap" for outfit "rain" must use
  // "activities/nap.rain.webp" or ".png" even though the entry is written as a whole activity.
  PetActivityAnimation strip = QUIMBLY_TRY(validate_activity_animation(
      entry.id, entry.outfitId, entry.spritesheetPath, entry.frameCount, entry.fps, !is_variant, known, used));
  return PetActivity{entry.id,        std::move(*name), std::move(strip.outfitId), std::move(strip.spritesheetPath),
                     strip.frameCount, strip.fps,       std::nullopt};
}

std::vector<std::pair<std::string, std::uint32_t>> activity_strip_specs(const PetActivity& activity) {
  std::vector<std::pair<std::string, std::uint32_t>> specs;
  // The own strip goes first, and remove_outfit_activities reports dropped paths in this order.
  specs.emplace_back(activity.spritesheetPath, activity.frameCount);
  if (activity.outfitVariants) {
    for (const PetActivityAnimation& variant : *activity.outfitVariants) {
      specs.emplace_back(variant.spritesheetPath, variant.frameCount);
    }
  }
  return specs;
}

Result<std::string> validate_activity_strip(std::string_view bytes, std::uint32_t frame_count) {
  if (bytes.empty() || bytes.size() > MAX_STRIP_BYTES) return fail("Pet activity spritesheet size is invalid");
  // Besides the limit itself, this bounds the width computed below: 32 frames give 6144 pixels,
  // far from overflowing 32 bits.
  if (frame_count < MIN_FRAMES || frame_count > MAX_FRAMES) return fail("Pet activity frameCount is out of range");
  auto format = image::detect(bytes);
  if (!format) return fail("Pet activity spritesheet must be PNG or WebP");
  // The size is compared before the picture is decoded, so a strip of the wrong shape is refused
  // without that work. 8 frames need exactly 1536 x 208.
  const image::Size size = QUIMBLY_TRY(image::dimensions(bytes));
  const std::uint32_t width = frame_count * FRAME_WIDTH;
  if (size.width != width || size.height != FRAME_HEIGHT) {
    return fail("Pet activity strip must be {} x {}, got {} x {}", width, FRAME_HEIGHT, size.width, size.height);
  }
  // Only the success of decoding matters; the pixels are thrown away. A file with a good header
  // but damaged picture data fails here.
  QUIMBLY_TRY(image::decode(bytes, std::uint64_t{width} * FRAME_HEIGHT));
  return std::string(image::extension(*format));
}

Result<GazeAnchor> validate_gaze_anchor(const GazeAnchor& anchor) {
  // Both ends are included, and a value outside them is refused rather than clamped.
  auto normalized = [](double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; };
  if (!normalized(anchor.x) || !normalized(anchor.y)) {
    return fail("gazeAnchor must contain finite normalized x and y in [0, 1]");
  }
  return anchor;
}

Result<std::optional<std::vector<std::string>>> validate_activity_preference(
    const std::optional<std::vector<PetActivity>>& activities, const std::optional<std::vector<std::string>>& ids) {
  if (!ids) return std::optional<std::vector<std::string>>{};
  // Stays empty when the pet has no activities, so any chosen id then fails, while an empty choice
  // still passes and comes back as a present empty list.
  IdSet known;
  if (activities) {
    for (const PetActivity& activity : *activities) known.insert(activity.id);
  }
  std::vector<std::string> out;
  IdSet taken;
  for (const std::string& id : *ids) {
    if (!has_id_form(id) || !known.contains(id)) return fail("Unknown pet activity: {}", id);
    // Repeats are dropped silently here, not refused as in validate_activities: {"nap", "wave",
    // "nap"} gives {"nap", "wave"}.
    if (taken.insert(id).second) out.push_back(id);
  }
  return std::optional<std::vector<std::string>>{std::move(out)};
}

Result<std::optional<PetWardrobePreference>> validate_wardrobe_preference(
    const std::optional<PetWardrobe>& wardrobe, const std::optional<PetWardrobePreference>& preference) {
  if (!preference) return std::optional<PetWardrobePreference>{};
  IdSet known;
  if (wardrobe) {
    for (const PetOutfit& outfit : wardrobe->outfits) known.insert(outfit.id);
  }
  PetWardrobePreference out;
  if (preference->outfit) {
    // Trimmed before the comparisons, so " auto " counts as "auto". "default" is not treated like
    // "auto": it is kept as a real choice.
    std::string_view outfit = utf8::trim(*preference->outfit);
    if (!outfit.empty() && outfit != "auto") {
      if (!is_known_outfit_reference(outfit, known)) return fail("Unknown wardrobe outfit: {}", outfit);
      out.outfit = std::string(outfit);
    }
  }
  if (preference->schedule) {
    if (preference->schedule->size() > MAX_SCHEDULE_RULES) {
      return fail("Outfit schedule must have at most {} rules", MAX_SCHEDULE_RULES);
    }
    // Makes the schedule present even when it has no rules. An empty schedule is therefore kept as
    // a preference of its own and does not turn into none below.
    out.schedule.emplace();
    for (const OutfitScheduleRule& rule : *preference->schedule) {
      OutfitScheduleRule checked = QUIMBLY_TRY(validate_schedule_rule(rule, known));
      out.schedule->push_back(std::move(checked));
    }
  }
  // {"outfit": "auto"} without a schedule ends here as none.
  if (!out.outfit && !out.schedule) return std::optional<PetWardrobePreference>{};
  return std::optional<PetWardrobePreference>{std::move(out)};
}

void remove_outfit_rules(std::vector<OutfitScheduleRule>& schedule, std::string_view outfit_id) {
  // outfit_id must not view text inside this schedule, because erasing moves the rules while the
  // comparison still reads it.
  std::erase_if(schedule, [&](const OutfitScheduleRule& rule) { return rule.outfit == outfit_id; });
}

// Moves the surviving activities into a new list and collects the strip paths of what is left out.
// For outfit "rain", an activity drawn for "default" loses only its "rain" variant, while one
// drawn for "rain" goes entirely, including its variants for other outfits. As elements are moved,
// outfit_id must not view text inside them.
std::vector<std::string> remove_outfit_activities(std::vector<PetActivity>& activities, std::string_view outfit_id) {
  std::vector<std::string> dropped;
  std::vector<PetActivity> kept;
  for (PetActivity& activity : activities) {
    if (activity.outfitId == outfit_id) {
      // activity_strip_specs returns copies, so moving the paths out leaves the activity itself
      // untouched.
      for (auto& [path, frames] : activity_strip_specs(activity)) dropped.push_back(std::move(path));
      continue;
    }
    if (activity.outfitVariants) {
      std::vector<PetActivityAnimation> variants;
      for (PetActivityAnimation& variant : *activity.outfitVariants) {
        if (variant.outfitId == outfit_id) {
          dropped.push_back(std::move(variant.spritesheetPath));
        } else {
          variants.push_back(std::move(variant));
        }
      }
      // Also clears a list that was already empty, so no kept activity has a present empty list.
      if (variants.empty()) {
        activity.outfitVariants.reset();
      } else {
        activity.outfitVariants = std::move(variants);
      }
    }
    kept.push_back(std::move(activity));
  }
  activities = std::move(kept);
  return dropped;
}

PetOutfit* find_outfit(std::vector<PetOutfit>& outfits, std::string_view id) {
  auto found = std::find_if(outfits.begin(), outfits.end(), [&](const PetOutfit& o) { return o.id == id; });
  return found == outfits.end() ? nullptr : &*found;
}

// A schedule may hold several rules for one outfit; this finds just the first of them.
OutfitScheduleRule* find_rule(std::vector<OutfitScheduleRule>& schedule, std::string_view outfit) {
  auto found = std::find_if(schedule.begin(), schedule.end(), [&](const OutfitScheduleRule& r) { return r.outfit == outfit; });
  return found == schedule.end() ? nullptr : &*found;
}

PetActivity* find_activity(std::vector<PetActivity>& activities, std::string_view id) {
  auto found = std::find_if(activities.begin(), activities.end(), [&](const PetActivity& a) { return a.id == id; });
  return found == activities.end() ? nullptr : &*found;
}

PetActivityAnimation* find_variant(PetActivity& activity, std::string_view outfit_id) {
  // Searches the variants alone: an outfit that is the activity's own outfitId is not found here.
  if (!activity.outfitVariants) return nullptr;
  auto& variants = *activity.outfitVariants;
  auto found = std::find_if(variants.begin(), variants.end(), [&](const PetActivityAnimation& v) { return v.outfitId == outfit_id; });
  return found == variants.end() ? nullptr : &*found;
}

}  // namespace quimbly::wardrobe
