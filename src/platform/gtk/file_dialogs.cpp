/*
 * Shows a native file chooser on the main loop while the calling thread waits for the paths. A
 * promise links the two sides: ask posts the request to the shell and blocks on the future, show
 * builds the dialog, and its response handler fulfils the promise.
 */
#include "platform/gtk/file_dialogs.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace quimbly::platform::gtk {
namespace {

using Chosen = std::vector<std::filesystem::path>;

GtkFileChooserAction action_of(DialogRequest::Kind kind) {
  switch (kind) {
    case DialogRequest::Kind::open_folder:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case DialogRequest::Kind::save_file:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case DialogRequest::Kind::open_file:
    case DialogRequest::Kind::open_files:
      break;
  }
  // Choosing one file or several uses the same action; show turns on multiple selection
  // separately.
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// Shows the dialog on the main loop; `answer` is kept until the user has answered.
void show(const DialogRequest& request, std::shared_ptr<std::promise<Chosen>> answer) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.c_str(), nullptr,
                                                             action_of(request.kind), nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  for (const FileFilter& filter : request.filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);  // takes the filter
  }
  if (request.kind == DialogRequest::Kind::save_file) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (request.kind == DialogRequest::Kind::open_files) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (request.start_at) {
    // When saving, start_at names a file: /data/a.png opens /data with a.png filled in. For the
    // other kinds it is itself the folder to open.
    if (request.kind == DialogRequest::Kind::save_file) {
      gtk_file_chooser_set_current_folder(chooser, request.start_at->parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, request.start_at->filename().c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser, request.start_at->c_str());
    }
  }
  // The signal carries a single plain pointer, so the shared pointer moves to the heap; the
  // handler's unique_ptr takes it back and frees it.
  auto* held = new std::shared_ptr<std::promise<Chosen>>(std::move(answer));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     std::unique_ptr<std::shared_ptr<std::promise<Chosen>>> answer(
                         static_cast<std::shared_ptr<std::promise<Chosen>>*>(data));
                     Chosen chosen;
                     // Any other response, such as cancelling, leaves the list empty, so the
                     // caller receives an empty result and not an error.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
                       for (GSList* name = names; name != nullptr; name = name->next) {
                         chosen.emplace_back(static_cast<char*>(name->data));
                       }
                       g_slist_free_full(names, g_free);
                     }
                     (*answer)->set_value(std::move(chosen));
                     // This drops the reference that creating the dialog gave, which kept it alive
                     // while it was shown.
                     g_object_unref(native);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

Result<std::vector<std::filesystem::path>> FileDialogs::ask(const DialogRequest& request) {
  // Waiting on the main thread would block the very loop that has to show the dialog and deliver
  // its response.
  if (shell_.is_main_thread()) return fail("file dialogs are asked off the main thread");
  auto answer = std::make_shared<std::promise<Chosen>>();
  std::future<Chosen> chosen = answer->get_future();
  QUIMBLY_TRY(shell_.post([request, answer]() mutable { show(request, std::move(answer)); }));
  // A loop that closes before it showed the dialog drops the request, and with it the promise.
  try {
    return chosen.get();
  } catch (const std::future_error&) {
    return fail("event loop closed");
  }
}

}  // namespace quimbly::platform::gtk
