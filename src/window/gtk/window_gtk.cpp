/*
 * Shows one WebKitGTK view in a top-level window and blocks in the GTK main loop until that window
 * is destroyed. The user's close and a readable quit descriptor both lead to the window's destroy
 * signal, which stops the loop. Two handlers keep the view in place: one checks navigations with
 * StaysOnPage, the other supplies no view for a new window. The handlers hold pointers to a local
 * of RunWindow and to the caller's settings, so both must stay valid until gtk_main returns.
 */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/log.h"
#include "platform/signals.h"
#include "window/window.h"

namespace orvalis::window {
namespace {

struct QuitWatch {
  GtkWidget* window = nullptr;
  guint source = 0;
};

gboolean onQuitSignal(gint fd, GIOCondition, gpointer data) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  auto* watch = static_cast<QuitWatch*>(data);
  // Returning G_SOURCE_REMOVE makes GLib drop this source, so the id is cleared to keep RunWindow
  // from removing it a second time.
  watch->source = 0;
  // Same road as the user closing the window.
  gtk_widget_destroy(watch->window);
  return G_SOURCE_REMOVE;
}

// The page is the program's own; a link or script of the website's slots
// page must not take the window elsewhere, where the page's protections
// don't hold, nor open a window of its own.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  // Other decisions, such as how to treat a response, return FALSE and so get WebKit's default
  // handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto* page = static_cast<const std::string*>(data);
  // A new window is refused even for the page's own origin, because only navigation actions reach
  // StaysOnPage.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && StaysOnPage(*page, uri)) return FALSE;
  log::Printf("[ui] window: refused %s to %s",
              type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new window" : "navigation", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

Status RunWindow(const WindowSettings& settings) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("no display available (is DISPLAY set?)");
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);

  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                              settings.debug);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), const_cast<std::string*>(&settings.url));
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  QuitWatch watch{window, 0};
  if (int fd = signals::QuitFd(); fd >= 0) watch.source = g_unix_fd_add(fd, G_IO_IN, onQuitSignal, &watch);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), settings.url.c_str());
  gtk_widget_show_all(window);
  gtk_main();

  if (watch.source != 0) g_source_remove(watch.source);
  return {};
}

}  // namespace orvalis::window
