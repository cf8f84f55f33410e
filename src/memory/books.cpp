#include "memory/books.h"

namespace quimbly::memory::books {

json::Record to_json(const Books& books) {
  json::Record record = json::Record::object();
  record["user"] = books.user;
  record["notes"] = books.notes;
  record["authored"] = books.authored;
  record["profile"] = books.profile;
  record["profile_migration"] = books.profile_migration ? json::Record(*books.profile_migration) : json::Record(nullptr);
  return record;
}

}  // namespace quimbly::memory::books
