// The floors the desktop benchmarks measure the program against: the benchmark's own executable re-run
// as a bare GTK + WebKitGTK window of the pet window's size (160 × 173), frameless and transparent as
// the pet's, showing one page and nothing else.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace bench_desktop {

// Shows `html` (relative addresses resolve against `base`) until the window is closed or the process
// ends; returns the process's exit status.
inline int floor_window(const char* html, const char* base) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_visual(window, gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)));
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window), 160, 173);
  GtkWidget* view = webkit_web_view_new();
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, base);
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

// A page that draws one still block: the floor of a window at rest. It fits the window, as the pet page
// does: a page that overflows shows a scroll bar, whose drawing is not part of the floor.
inline constexpr char kStaticPage[] =
    "<!doctype html><html><body style='margin:0;overflow:hidden;background:transparent'>"
    "<div style='margin:32px auto;width:96px;height:104px;background:#e67e22;border-radius:12px'></div>"
    "</body></html>";

}  // namespace bench_desktop
