// Another program the user drops files on: a small GTK window titled "Drop target" at the given place
// whose whole area takes a list of URIs by drag and drop, copy only, the way a file manager's folder
// does. It prints "ready" once its window is on the screen, "over" when a drag first moves over it (once
// the X server has handled its answer that it takes the files: a drop made after that line lands), then
// for each drop one line "dropped" and one line "uri <uri>" per URI exactly as it came, and ends when its window is closed or it is stopped.
//
// Usage: drop_target <x> <y>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

GdkAtom uri_list() { return gdk_atom_intern_static_string("text/uri-list"); }

bool over = false;

gboolean drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  // A release the user makes on reading "over" must reach the drag's source after this answer, or the
  // source gives the drag up as dropped on nothing. Sent is not enough: the X server takes requests
  // from each program in turn and could take the user's release before it has read the answer. The
  // round trip returns once it has handled the answer, and so queued it for the source before any
  // release that comes later.
  gdk_display_sync(gdk_display_get_default());
  if (!over) {
    over = true;
    std::printf("over\n");
    std::fflush(stdout);
  }
  return TRUE;
}

void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer) { over = false; }

gboolean drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  gtk_drag_get_data(widget, context, uri_list(), time);
  return TRUE;
}

void drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  std::printf("dropped\n");
  for (gchar** uri = uris; uris != nullptr && *uri != nullptr; ++uri) std::printf("uri %s\n", *uri);
  std::fflush(stdout);
  gtk_drag_finish(context, uris != nullptr, FALSE, time);
  g_strfreev(uris);
}

gboolean mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 3) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drop target");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drop here"));
  gtk_container_add(GTK_CONTAINER(window), box);
  static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_dest_set(box, static_cast<GtkDestDefaults>(0), targets, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-motion", G_CALLBACK(drag_motion), nullptr);
  g_signal_connect(box, "drag-leave", G_CALLBACK(drag_leave), nullptr);
  g_signal_connect(box, "drag-drop", G_CALLBACK(drag_drop), nullptr);
  g_signal_connect(box, "drag-data-received", G_CALLBACK(drag_data), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
