// Questions asked of the document library: the brain's search and its reading of consecutive sections,
// the list the main window shows, the catalogue that tells the brain what the library holds, and a
// file the user picked, read for the pages before they import it.
//
// None writes. Each thread reads through a connection of its own (opened with `documents::db`), kept
// open between calls while the index file stays the same file, since a fresh connection's first query
// costs several times a search; every query still sees the last commit. Every word of a query reaches SQL as a bound value. Any thread may call any of them; they
// block on the disk, so the window thread calls only `list`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quimbly::documents {

// A fixed text for the model, not localized: `read`'s arguments out of range.
inline constexpr std::string_view kBadSections = "段号从 1 开始，一次最多 5 段";

inline constexpr std::size_t kSearchWords = 8;
// Words of at most this many characters are too short for the full-text index (it works in trigrams).
inline constexpr std::size_t kShortWord = 2;
inline constexpr std::int64_t kMaxReadSections = 5;
// The catalogue lists the documents one by one up to this many, and is cut to this many characters.
inline constexpr std::size_t kCatalogDocuments = 20;
inline constexpr std::size_t kCatalogCharacters = 800;

// One section of a document. JSON: {"file", "name", "section", "text"}.
struct Row {
  std::int64_t file = 0;  // the document id
  std::string name;       // its file name
  std::int64_t section = 0;
  std::string text;  // the whole section, at most 1000 characters
  bool operator==(const Row&) const = default;
};
json::Value to_json(const Row& row);
json::Value to_json(const std::vector<Row>& rows);

// One document of the list. JSON: {"id", "name", "note" (empty for none), "sections"}.
struct Listed {
  std::int64_t id = 0;
  std::string name;
  std::string note;
  std::int64_t sections = 0;
  bool operator==(const Listed&) const = default;
};
json::Record to_json(const Listed& listed);

// The words of a query: split at white space (Unicode's; runs count as one), the first 8 kept.
std::vector<std::string> search_words(std::string_view query);

// At most 5 sections for `query`. No word: none. When a word has at most 2 characters, the sections
// whose text, document name or document note holds any of the words (case-sensitive substrings), the
// ones hit by more words first (a word given twice counts twice), then by chunk id. Otherwise the
// full-text index is asked for any word as a phrase, best rank first, then by chunk id; when it finds
// nothing, the first section of each document whose name or note holds one of the words, oldest
// document first. Error: SQLite's text.
Result<std::vector<Row>> search(const std::filesystem::path& library, std::string_view query);

// Up to `count` sections of document `id` from section `first` on, in order; none for a missing
// document or a `first` past its end. Error: kBadSections unless id >= 1, first >= 1 and count is 1
// to 5 (checked before the index is opened); SQLite's text.
Result<std::vector<Row>> read(const std::filesystem::path& library, std::int64_t id, std::int64_t first,
                              std::int64_t count);

// Every document, newest first. Error: SQLite's text.
Result<std::vector<Listed>> list(const std::filesystem::path& library);

// What the library holds, for the brain: with at most 20 documents one line "#<id> <name> <note>" per
// document, newest first, joined with "\n" and cut to its first 800 characters (the empty text for an
// empty library); with more, "资料库里有 <n> 个文件，用 library_search 查。". Error: `list`'s.
Result<std::string> catalog(const std::filesystem::path& library);

// The file at `path` (UTF-8) in standard Base64 with padding, for a page to import. Its last component
// must be a file name (else t("host.noFileName")) that `ext` accepts (else t("host.docTypes")); a final
// symbolic link is followed; the file must be a regular file (else t("host.docTypes")) of at most
// 20 MiB (else t("host.pkgFileSize")). Errors otherwise: the system's text.
Result<std::string> read_library_source(std::string_view path);

}  // namespace quimbly::documents
