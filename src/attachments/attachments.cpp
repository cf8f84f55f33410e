/*
 * Cleans and cuts the files attached to a question and converts them to and from JSON through one
 * shared shape. Each file gets its name cleaned and its text cut, and the result is then charged
 * against a running total in list order, so earlier files claim the budget first.
 */
#include "attachments/attachments.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace quimbly::attachments {
namespace {

using json::field;

const auto kShape = json::shape("AttachedFile", false,
                                std::tuple{field("name", &AttachedFile::name), field("text", &AttachedFile::text)});

// Control characters become spaces; the name is cut to its limit.
std::string clean_name(std::string_view name) {
  return std::string(utf8::truncate(utf8::replace_controls(name, " "), kNameLimit));
}

}  // namespace

Result<AttachedFile> AttachedFile::from_node(const json::Node& node) { return json::read_record<AttachedFile>(node, kShape); }

json::Record to_json(const AttachedFile& file) { return json::write_record(file, kShape); }

std::string bound_text(std::string_view text, std::size_t max) {
  const std::size_t count = utf8::count(text);
  if (count <= max) return std::string(text);
  // With max 10 the head is 6 and the tail max - head = 4, so rounding loses no character. A text
  // of 15 characters then reports 5 as left out.
  const std::size_t head = 2 * max / 3;
  return fmt::format("{}\n……（文档较长，中间省略 {} 字）……\n{}", utf8::slice(text, 0, head), count - max,
                     utf8::slice(text, count - (max - head)));
}

std::vector<AttachedFile> bounded(std::vector<AttachedFile> files) {
  std::vector<AttachedFile> kept;
  kept.reserve(files.size());
  std::size_t total = 0;
  for (AttachedFile& file : files) {
    if (utf8::trim(file.text).empty()) continue;
    AttachedFile out{clean_name(file.name), bound_text(file.text, kFileTextLimit)};
    const std::size_t count = utf8::count(out.text);
    // Two files that were both cut hold 12000 characters plus a note each, which is over 24000, so
    // the second keeps only its name.
    if (total + count <= kTotalTextLimit) {
      total += count;
    } else {
      out.text.clear();
    }
    kept.push_back(std::move(out));
  }
  return kept;
}

}  // namespace quimbly::attachments
