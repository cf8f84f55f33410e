// A GTK program with two text entries, one plain and one for a password, that the accessibility tests
// read through AT-SPI. GTK makes its widgets accessible on the accessibility bus when that bus is
// reachable (through the session bus, or the AT_SPI_BUS property of the display's root window).
//
// Commands on its standard input, one a line (text in hex, so any bytes pass), answered on its
// standard output once the entry has the keyboard focus and the text is selected:
//   plain <hex> <start> <end>      the plain entry holds the text, characters start..end selected -> "focused"
//   password <hex>                 the password entry holds the text, all of it selected          -> "focused"
// Unasked: "ready" once its window is on the screen and active.
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

GtkWidget* window = nullptr;
GtkWidget* plain = nullptr;
GtkWidget* password = nullptr;
std::string buffer;
bool announced = false;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

std::string unhex(const std::string& text) {
  if (text == "-") return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// Answers once the entry holds the focus inside an active window, which is when it reports itself
// focused to assistive technologies.
gboolean answer_when_focused(gpointer entry) {
  if (!gtk_widget_has_focus(GTK_WIDGET(entry))) return G_SOURCE_CONTINUE;
  say("focused");
  return G_SOURCE_REMOVE;
}

void show(GtkWidget* entry, const std::string& text, int start, int end) {
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  gtk_widget_grab_focus(entry);
  gtk_editable_select_region(GTK_EDITABLE(entry), start, end);
  g_timeout_add(10, answer_when_focused, entry);
}

void command(const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  std::string data;
  words >> verb >> data;
  if (verb == "plain") {
    int start = 0;
    int end = -1;
    words >> start >> end;
    show(plain, unhex(data), start, end);
  } else if (verb == "password") {
    show(password, unhex(data), 0, -1);
  }
}

gboolean on_input(GIOChannel*, GIOCondition condition, gpointer) {
  char chunk[4096];
  const ssize_t got = (condition & (G_IO_IN | G_IO_HUP)) ? ::read(0, chunk, sizeof chunk) : 0;
  if (got <= 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  buffer.append(chunk, static_cast<std::size_t>(got));
  for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
    command(buffer.substr(0, end));
    buffer.erase(0, end + 1);
  }
  return G_SOURCE_CONTINUE;
}

// The test's X server has no window manager: the window takes the input focus itself once mapped.
gboolean on_mapped(GtkWidget* widget, GdkEvent*, gpointer) {
  gdk_window_focus(gtk_widget_get_window(widget), GDK_CURRENT_TIME);
  return FALSE;
}

void on_active(GObject*, GParamSpec*, gpointer) {
  if (announced || !gtk_window_is_active(GTK_WINDOW(window))) return;
  announced = true;
  say("ready");
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "entries");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  plain = gtk_entry_new();
  password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_container_add(GTK_CONTAINER(box), plain);
  gtk_container_add(GTK_CONTAINER(box), password);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  g_io_channel_unref(input);
  return 0;
}
