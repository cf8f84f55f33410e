#include "memory/books.h"

#include "base/utf8.h"

namespace quimbly::memory::books {
namespace {

constexpr std::string_view kOpening = "关于你\n";
constexpr std::string_view kNotesLine = "\n── Quimbly的笔记 ──\n";
constexpr std::string_view kSeparator = "\n§\n";

std::vector<std::string> split(std::string_view part) {
  std::vector<std::string> entries;
  if (part.empty()) return entries;
  for (;;) {
    const std::size_t at = part.find(kSeparator);
    entries.emplace_back(part.substr(0, at));
    if (at == std::string_view::npos) return entries;
    part.remove_prefix(at + kSeparator.size());
  }
}

}  // namespace

Result<Books> Books::decode(std::string_view text) {
  if (!text.starts_with(kOpening)) return fail(std::string(kBadOldNotebook));
  text.remove_prefix(kOpening.size());
  const std::size_t notes_at = text.find(kNotesLine);
  if (notes_at == std::string_view::npos) return fail(std::string(kBadOldNotebook));
  Books books;
  books.user = split(text.substr(0, notes_at));
  books.notes = split(text.substr(notes_at + kNotesLine.size()));
  return books;
}

std::size_t Books::used(const std::vector<std::string>& entries) {
  std::size_t characters = 0;
  for (const auto& entry : entries) characters += utf8::count(entry);
  if (!entries.empty()) characters += utf8::count(kSeparator) * (entries.size() - 1);
  return characters;
}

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
