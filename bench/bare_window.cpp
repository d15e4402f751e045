// The idle baseline: a bare GTK 3 window with a WebKitGTK web view, the same
// size as the client's, showing one focused text field and nothing else.
// Whatever it burns at rest (the caret's blink, GTK's and WebKit's own
// timers) is what any window of this kind costs; the client is measured
// against it.
//
//   bench_bare_window            (runs until SIGTERM or the window closes)
//
// Prints "ready" on stdout once the page has loaded.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>

namespace {

constexpr const char* kPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><input type=\"text\" id=\"field\" autofocus>"
    "<script>document.getElementById('field').focus();</script></body></html>";

gboolean onQuit(gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bench_bare_window: no display\n");
    return 1;
  }
  // The same window as the client's: title, size, resizable frame.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  g_unix_signal_add(SIGTERM, onQuit, window);
  g_unix_signal_add(SIGINT, onQuit, window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://127.0.0.1/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
