#include "attachments/attachments.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace quimbly::attachments {
namespace {

using json::field;

const auto kShape = json::shape("AttachedFile", false,
                                std::tuple{field("name", &AttachedFile::name), field("text", &AttachedFile::text)});

// Control characters become spaces: C0 (and DEL) as single bytes, C1 (U+0080–U+009F) as the two-byte
// sequences C2 80 to C2 9F. Everything else, invalid sequences included, is kept byte for byte.
std::string clean_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += ' ';
    } else if (byte == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += name[i];
    }
  }
  return std::string(utf8::truncate(out, kNameLimit));
}

}  // namespace

Result<AttachedFile> AttachedFile::from_node(const json::Node& node) { return json::read_record<AttachedFile>(node, kShape); }

json::Record to_json(const AttachedFile& file) { return json::write_record(file, kShape); }

std::string bound_text(std::string_view text, std::size_t max) {
  const std::size_t count = utf8::count(text);
  if (count <= max) return std::string(text);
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
