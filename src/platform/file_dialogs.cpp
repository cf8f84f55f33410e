/*
 * Turns a page's JSON arguments into a dialog request and answers the page with what the user
 * chose. Arguments are checked on the caller's thread, so a bad call is answered there and no
 * dialog opens; a good one moves with its answer to a detached thread, which waits for the dialog.
 * Each path through the code sends one answer.
 */
#include "platform/file_dialogs.h"
#include "platform/thread_name.h"

#include <thread>

namespace quimbly::platform {
namespace {

namespace fs = std::filesystem;

// The dialog a page asks for. Error: "invalid file dialog: <what>".
Result<DialogRequest> dialog_request(const json::Value& args) {
  auto invalid = [](std::string_view what) { return fail("invalid file dialog: {}", what); };
  if (!args.is_object()) return invalid("arguments");
  DialogRequest request;
  const auto kind = args.find("kind");
  // A request starts out as open_file, but that default is not for pages: a missing kind is
  // refused.
  if (kind == args.end() || !kind->is_string()) return invalid("kind");
  if (*kind == "open_file") {
    request.kind = DialogRequest::Kind::open_file;
  } else if (*kind == "open_files") {
    request.kind = DialogRequest::Kind::open_files;
  } else if (*kind == "open_folder") {
    request.kind = DialogRequest::Kind::open_folder;
  } else if (*kind == "save_file") {
    request.kind = DialogRequest::Kind::save_file;
  } else {
    return invalid("kind");
  }
  // An absent or null option keeps the request's default; one of the wrong type fails the call.
  // The same holds for `startAt` and `filters`.
  if (auto title = args.find("title"); title != args.end() && !title->is_null()) {
    if (!title->is_string()) return invalid("title");
    request.title = title->get<std::string>();
  }
  if (auto start = args.find("startAt"); start != args.end() && !start->is_null()) {
    if (!start->is_string()) return invalid("startAt");
    request.start_at = fs::path(start->get<std::string>());
  }
  if (auto filters = args.find("filters"); filters != args.end() && !filters->is_null()) {
    if (!filters->is_array()) return invalid("filters");
    for (const auto& filter : *filters) {
      // One malformed filter refuses the whole call, even when those before it were good.
      if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string() ||
          !filter.contains("extensions") || !filter["extensions"].is_array()) {
        return invalid("filters");
      }
      FileFilter out{filter["name"].get<std::string>(), {}};
      for (const auto& extension : filter["extensions"]) {
        if (!extension.is_string()) return invalid("filters");
        out.extensions.push_back(extension.get<std::string>());
      }
      request.filters.push_back(std::move(out));
    }
  }
  return request;
}

}  // namespace

void answer_dialog_call(FileDialogs* dialogs, const json::Value& args, Answer answer) {
  if (dialogs == nullptr) {
    answer.send(fail("no file dialogs"));
    return;
  }
  auto request = dialog_request(args);
  if (!request) {
    answer.send(std::unexpected(request.error()));
    return;
  }
  // The dialog blocks until the user chooses: never on the caller's thread (a server's or the main loop).
  std::thread([dialogs, request = std::move(*request), answer = std::move(answer)]() mutable {
    name_this_thread("file dialog");
    // Blocks this thread; the request is kept because its kind decides the answer's form below.
    auto chosen = dialogs->ask(request);
    if (!chosen) {
      answer.send(std::unexpected(chosen.error()));
    } else if (chosen->empty()) {
      // Cancelling is an empty list, not an error. It has to be ruled out before `front()` below,
      // which needs at least one path.
      answer.send(json::Record(nullptr));
    } else if (request.kind == DialogRequest::Kind::open_files) {
      // An array even for a single path, so the page gets one form for this kind.
      json::Record paths = json::Record::array();
      for (const auto& path : *chosen) paths.push_back(path.string());
      answer.send(json::Record(std::move(paths)));
    } else {
      answer.send(json::Record(chosen->front().string()));
    }
  }).detach();
}

}  // namespace quimbly::platform
