// A container that holds one widget at exactly the size asked of the container.
//
// A window the user cannot resize takes the size its child asks for, and a web view asks for at least
// the size of its page, which is never smaller than its view: a view made smaller would keep its old
// height. Between the window and the view, this box asks for its size request alone and gives all of it
// to the view.
#pragma once

#include <gtk/gtk.h>

namespace quimbly::platform::gtk {

// A new, floating box; `gtk_widget_set_size_request` on it sets the size it holds its child at.
GtkWidget* exact_box_new();

}  // namespace quimbly::platform::gtk
