/*
 * Describes teaching packages to the inbox as a name, a marker file and two callbacks: the first
 * turns a package into a draft and returns a small record, and the second works from that record
 * alone.
 */
#include "teaching/drafts/delivery.h"

#include "teaching/drafts/drafts.h"

namespace quimbly::teaching {

inbox::Kind delivery() {
  return {.name = "teaching",
          .marker = "teaching.json",
          .take_in = [](const inbox::Package& package) -> Result<json::Record> {
            Draft draft = QUIMBLY_TRY(intake(package.data_dir, package.folder, package.clock));
            json::Record fields = json::Record::object();
            fields["petId"] = std::move(draft.pet_id);
            fields["draftId"] = std::move(draft.id);
            fields["summary"] = std::move(draft.summary);
            return fields;
          },
          .react = [](const json::Record& fields, const inbox::Receiver& program) {
            program.tip_used("teach");
            program.refresh();
            // Without a summary in the record, the event carries an empty text.
            program.show(kDraftArrivedEvent, json::Record(fields.value("summary", "")));
          }};
}

}  // namespace quimbly::teaching
