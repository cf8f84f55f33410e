// Start-up of the desktop shell, on an X server of the benchmark's own (Xvfb).
//
// BM_ProgramToPetPainted: wall time from starting `quimbly` on a fresh home to the pet window mapped
// with its first frame drawn (an opaque pixel in the window). Counters: the resident memory of the
// program's own process once the pet is shown (rss_program_mib) and that of WebKit's helper processes
// together (rss_helpers_mib).
// BM_BareWebViewPainted: the floor, the same for this program re-run as a bare GTK + WebKitGTK window of
// the pet window's size (160 × 173, transparent) that loads one static page drawing a block.
// Compare the two means: the target is within 1.3 times the floor.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include <benchmark/benchmark.h>

#include "x_session.h"

namespace {

using namespace bench_desktop;

constexpr char kFloorPage[] =
    "<!doctype html><html><body style='margin:0;background:transparent'>"
    "<div style='margin:40px auto;width:96px;height:104px;background:#e67e22;border-radius:12px'></div>"
    "</body></html>";

int floor_window() {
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
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kFloorPage, "about:blank");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

fs::path self_path() { return fs::read_symlink("/proc/self/exe"); }

// Starts `argv` on a fresh X server and home, times it to the first painted frame.
void measure(benchmark::State& state, const std::vector<std::string>& argv, bool memory) {
  for (auto _ : state) {
    XServer server;
    if (server.display.empty()) {
      state.SkipWithError("Xvfb did not start");
      return;
    }
    Home home;
    auto environment = webkit_environment(server.display);
    environment.merge(home.environment());
    ::Display* x = XOpenDisplay(server.display.c_str());
    const auto start = Clock::now();
    pid_t pid = spawn(argv, environment);
    ::Window window = wait_painted(x, std::chrono::seconds(60));
    const auto end = Clock::now();
    if (window == 0) {
      stop(pid);
      XCloseDisplay(x);
      state.SkipWithError("no window was painted");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (memory) {
      double helpers = 0;
      for (pid_t child : children_of(pid)) helpers += resident_mib(child);
      state.counters["rss_program_mib"] = resident_mib(pid);
      state.counters["rss_helpers_mib"] = helpers;
    }
    stop(pid);
    XCloseDisplay(x);
  }
}

void BM_ProgramToPetPainted(benchmark::State& state) {
  measure(state, {(self_path().parent_path().parent_path() / "src" / "quimbly").string()}, true);
}
BENCHMARK(BM_ProgramToPetPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BareWebViewPainted(benchmark::State& state) {
  measure(state, {self_path().string(), "--floor-window"}, false);
}
BENCHMARK(BM_BareWebViewPainted)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor-window") == 0) return floor_window();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
