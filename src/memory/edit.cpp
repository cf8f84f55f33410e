// The edit operations: how one is read and how it changes the books.
#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "base/utf8.h"
#include "locale/locale.h"
#include "memory/books.h"

namespace quimbly::memory::books {
namespace {

using json::Node;
using json::Presence;

// The position of a name is the number its enumerator is cast from and to, here and in `kActions`,
// so the order must follow the enum's.
constexpr std::array<std::string_view, 2> kBooks = {"user", "notes"};
constexpr std::array<std::string_view, 3> kActions = {"add", "patch", "remove"};

// "`a` or `b`", "one of `a`, `b`, `c`": what the reader expected, as the unknown-variant error says it.
template <std::size_t N>
std::string expected(const std::array<std::string_view, N>& names) {
  std::string out = N == 2 ? "" : "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += N == 2 ? " or " : ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// A variant named by a string, or by an object whose only key is the name and whose value is null.
template <class E, std::size_t N>
struct Variant {
  E value{};

  // An object such as {"add": null} is turned into a string node made from its key and read again.
  // That second call takes the string path, so the recursion is one level deep.
  static Result<Variant> read(const Node& node, const std::array<std::string_view, N>& names,
                              std::string_view kind) {
    const Node* name = &node;
    if (node.kind == Node::Kind::object) {
      if (node.members.size() != 1) return fail(json::invalid_type(node, fmt::format("enum {}", kind)));
      if (node.members[0].value.kind != Node::Kind::null) {
        return fail(json::invalid_type(node.members[0].value, "unit variant"));
      }
      Node key;
      key.kind = Node::Kind::string;
      key.string = node.members[0].key;
      // Keeps the place of the key, so that an unknown name inside an object is reported where it
      // stands in the input.
      key.end = node.members[0].key_end;
      return read(key, names, kind);
    }
    if (name->kind != Node::Kind::string) return fail(json::invalid_type(*name, fmt::format("enum {}", kind)));
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name->string) return Variant{static_cast<E>(i)};
    }
    return fail(json::located(fmt::format("unknown variant `{}`, expected {}", name->string, expected(names)),
                              name->end));
  }
};

struct BookName : Variant<Book, 2> {
  static Result<BookName> from_node(const Node& node) {
    auto read = QUIMBLY_TRY(Variant::read(node, kBooks, "Book"));
    return BookName{read};
  }
};
struct ActionName : Variant<Action, 3> {
  static Result<ActionName> from_node(const Node& node) {
    auto read = QUIMBLY_TRY(Variant::read(node, kActions, "Action"));
    return ActionName{read};
  }
};

// The operation as the reader fills it, with the names still in their wrappers;
// `Operation::from_node` unwraps them into plain enum values.
struct StoredOperation {
  BookName book;
  ActionName action;
  std::optional<std::string> old_text;
  std::optional<std::string> content;
  bool exact = false;
};

constexpr auto kOperationShape = json::shape(
    "Operation", true,
    std::make_tuple(json::field("book", &StoredOperation::book), json::field("action", &StoredOperation::action),
                    json::field("old_text", &StoredOperation::old_text, Presence::optional_null),
                    json::field("content", &StoredOperation::content, Presence::optional_null),
                    json::field("exact", &StoredOperation::exact, Presence::defaulted)));

// The array form needs the first four values; only "exact" may be left out.
constexpr std::size_t kRequiredInArray = 4;

// With `exact` the whole entry must equal the text; otherwise containing it is enough, so "tea"
// matches "green tea".
bool matches(const std::string& entry, std::string_view old_text, bool exact) {
  return exact ? entry == old_text : entry.find(old_text) != std::string::npos;
}

// Counts without overlap: "aa" is found once in "aaa". `part` must not be empty, since the search
// would then never move forward; `Books::edit` refuses an empty old text first.
std::size_t occurrences(std::string_view entry, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = entry.find(part); at != std::string_view::npos; at = entry.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// The trimmed content, or t("host.entryEmpty") when there is none left.
Result<std::string> trimmed_content(const Operation& operation) {
  const std::string_view content = operation.content ? utf8::trim(*operation.content) : std::string_view();
  if (content.empty()) return fail(locale::t("host.entryEmpty"));
  return std::string(content);
}

}  // namespace

std::string_view name(Book book) { return kBooks[static_cast<std::size_t>(book)]; }
std::string_view name(Action action) { return kActions[static_cast<std::size_t>(action)]; }

Result<Operation> Operation::from_node(const Node& node) {
  // An array of three values stops here, with an error that gives the full number of fields; one
  // of four goes on and leaves `exact` false.
  if (node.kind == Node::Kind::array && node.items.size() < kRequiredInArray) {
    return fail(json::detail::too_short(node, kOperationShape.name, std::tuple_size_v<decltype(kOperationShape.fields)>));
  }
  StoredOperation stored = QUIMBLY_TRY(json::read_record<StoredOperation>(node, kOperationShape));
  return Operation{.book = stored.book.value,
                   .action = stored.action.value,
                   .old_text = std::move(stored.old_text),
                   .content = std::move(stored.content),
                   .exact = stored.exact};
}

// An add is settled first; patch and remove share the search for the one entry meant. The book and
// `authored` are changed only after the last check has passed, so a failed edit leaves both as
// they were.
Status Books::edit(const Operation& operation, bool by_user) {
  std::vector<std::string>& book = entries(operation.book);
  const bool user_book = operation.book == Book::user;

  if (operation.action == Action::add) {
    if (user_book && by_user) return fail(locale::t("host.useProfileBox"));
    std::string content = QUIMBLY_TRY(trimmed_content(operation));
    QUIMBLY_TRY(check(content));
    // An entry already in the book is a success that changes nothing. The comparison uses the
    // trimmed text, so " tea " counts as a duplicate of "tea".
    if (std::find(book.begin(), book.end(), content) == book.end()) book.push_back(std::move(content));
    return ok();
  }

  // An empty text is contained in every entry, so it could not pick one out. The old text is used
  // untrimmed: its spaces take part in the match.
  if (!operation.old_text || operation.old_text->empty()) return fail(locale::t("host.needOriginal"));
  const std::string& old_text = *operation.old_text;
  auto found = std::find_if(book.begin(), book.end(),
                            [&](const std::string& entry) { return matches(entry, old_text, operation.exact); });
  if (found == book.end()) return fail(locale::t("host.entryMissing"));
  // A second match is refused rather than guessed at. With "likes tea" and "green tea" in the
  // book, "tea" is ambiguous, while "likes tea" finds one entry.
  if (std::any_of(found + 1, book.end(),
                  [&](const std::string& entry) { return matches(entry, old_text, operation.exact); })) {
    return fail(locale::t("host.entryAmbiguous"));
  }
  // Marks in `authored` count for the user book alone: the same text in the notes stays open to
  // the companion.
  const bool written_by_user = user_book && authored.contains(*found);
  if (written_by_user && !by_user) return fail(locale::t("host.entryByUser"));

  if (operation.action == Action::remove) {
    // The mark goes first, because `found` no longer refers to this entry once the book has erased
    // it.
    if (written_by_user) authored.erase(*found);
    book.erase(found);
    return ok();
  }

  // One matching entry may still hold the text twice: "tea" in "tea or iced tea" does not say
  // which place to change.
  if (occurrences(*found, old_text) != 1) return fail(locale::t("host.entryOnce"));
  // The replacement may not be blank, so a patch cannot serve to cut text out.
  const std::string content = QUIMBLY_TRY(trimmed_content(operation));
  std::string changed = *found;
  changed.replace(changed.find(old_text), old_text.size(), content);
  // The whole new entry is checked, not only the replacement, because kept and new text can form a
  // forbidden phrase together.
  QUIMBLY_TRY(check(changed));
  // The entry itself is skipped, so a patch that leaves its text unchanged passes.
  for (auto other = book.begin(); other != book.end(); ++other) {
    if (other != found && *other == changed) return fail(locale::t("host.entryDuplicate"));
  }
  // Marks are kept by text, so the mark must move to the new wording or the entry would lose its
  // protection. This has to come before the assignment below, while `*found` still holds the old
  // text and `changed` has not been moved from.
  if (written_by_user) {
    authored.erase(*found);
    authored.insert(changed);
  }
  *found = std::move(changed);
  return ok();
}

}  // namespace quimbly::memory::books
