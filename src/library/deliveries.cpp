/*
 * Builds the inbox kinds for pets and outfits, each a pair of functions joined only by the
 * receipt's fields: one stores the package and returns them, the other reads them back by key. A
 * key must be spelled alike on both sides, because a missing one falls back to a default instead
 * of failing.
 */
#include "library/deliveries.h"

#include "library/outfits.h"
#include "library/store.h"

namespace quimbly::library {

inbox::Kind pet_delivery() {
  return {.name = "pet",
          .marker = "pet.json",
          .take_in = [](const inbox::Package& package) -> Result<json::Record> {
            // An error leaves the function here and becomes the refusal text that the inbox writes
            // to `error.txt`.
            const ImportResult stored = QUIMBLY_TRY(import_delivery(package.data_dir, package.folder));
            json::Record fields = json::Record::object();
            fields["petId"] = stored.pet.id;
            fields["name"] = stored.pet.displayName;
            fields["updated"] = stored.updated;
            return fields;
          },
          .react = [](const json::Record& fields, const inbox::Receiver& program) {
            // Activation comes before the refresh, so the pet window is renewed with this pet
            // already the active one.
            if (!program.make_active(fields.value("petId", ""))) return;
            const bool updated = fields.value("updated", false);
            // A new pet, not an update, is what the "make-pet" tip suggests.
            if (!updated) program.tip_used("make-pet");
            program.refresh();
            json::Record payload = json::Record::object();
            payload["name"] = fields.value("name", "");
            payload["updated"] = updated;
            program.show(kPetArrivedEvent, payload);
          }};
}

inbox::Kind outfit_delivery() {
  return {.name = "outfit",
          .marker = "outfit.json",
          .take_in = [](const inbox::Package& package) -> Result<json::Record> {
            const OutfitArrival installed = QUIMBLY_TRY(install_outfit(package.data_dir, package.folder));
            return to_json(installed);
          },
          .react = [](const json::Record& fields, const inbox::Receiver& program) {
            if (!program.make_active(fields.value("petId", ""))) return;
            program.refresh();
            json::Record payload = json::Record::object();
            // Both kinds send the same event, and a pet's payload has no "kind", so this key tells
            // the two apart.
            payload["kind"] = "outfit";
            payload["name"] = fields.value("displayName", "");
            payload["outfitId"] = fields.value("outfitId", "");
            payload["petId"] = fields.value("petId", "");
            payload["updated"] = fields.value("updated", false);
            program.show(kPetArrivedEvent, payload);
          }};
}

}  // namespace quimbly::library
