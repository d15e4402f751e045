#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "platform/log.h"
#include "platform/signals.h"
#include "window/context_menu_gtk.h"
#include "window/memory.h"
#include "window/window.h"

namespace orvalis::window {
namespace {

// The running window, for the calls other threads hand to the main loop.
std::atomic<GtkWindow*> gWindow{nullptr};

// A handed-over call gets this long on the main loop before its caller
// gives up on the answer (the call itself still runs).
constexpr auto kMainLoopWait = std::chrono::seconds(5);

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
  // Where the user's close ends, without its question: a signal never
  // waits for an answer.
  gtk_widget_destroy(watch->window);
  return G_SOURCE_REMOVE;
}

// The page is the program's own; a link or script of the website's slots
// page must not take the window elsewhere, where the page's protections
// don't hold, nor open a window of its own.
// Nor does it save anything: a reply the view cannot show would become a
// download.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    log::Printf("[ui] window: refused download of %s", uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const auto* page = static_cast<const std::string*>(data);
  // Not even another page of its own origin: a same-origin link could
  // replace the page (and its key) with a refusal or a page of another key.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && IsPageAddress(*page, uri)) return FALSE;
  log::Printf("[ui] window: refused %s to %s",
              type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? "new window" : "navigation", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// What the response policy lets through and still turns into a download (a
// link's "download" attribute, an attachment).
void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  log::Printf("[ui] window: refused download of %s", uri ? uri : "");
  webkit_download_cancel(download);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  PruneContextMenu(menu);
  return webkit_context_menu_get_n_items(menu) == 0;  // nothing left: no menu at all
}

bool keeps(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return true;
    default:
      return false;
  }
}

struct OpenCall {
  std::string uri;
  std::promise<Status> done;
};

gboolean openOnMainLoop(gpointer data) {
  std::unique_ptr<std::shared_ptr<OpenCall>> call(static_cast<std::shared_ptr<OpenCall>*>(data));
  GtkWindow* window = gWindow.load();
  if (!window) {
    (*call)->done.set_value(fail("no window"));
    return G_SOURCE_REMOVE;
  }
  GError* error = nullptr;
  if (gtk_show_uri_on_window(window, (*call)->uri.c_str(), GDK_CURRENT_TIME, &error)) {
    (*call)->done.set_value({});
  } else {
    (*call)->done.set_value(fail(error ? error->message : "the system did not open it"));
  }
  if (error) g_error_free(error);
  return G_SOURCE_REMOVE;
}

void onDestroy(GtkWidget*, gpointer) {
  gWindow.store(nullptr);
  gtk_main_quit();
}

// The desktop id, also the window's WM_CLASS (both parts) and Wayland app
// id, which docks and alt-tab match against the launcher's StartupWMClass;
// the icon is the one the package installs into the icon theme.
constexpr char kAppId[] = "org.zorvikhall.orvalis";
constexpr char kIconName[] = "orvalis";

void setIdentity(const std::string& title) {
  g_set_prgname(kAppId);
  g_set_application_name(title.c_str());
}

gboolean presentOnMainLoop(gpointer) {
  if (GtkWindow* window = gWindow.load()) gtk_window_present(window);
  return G_SOURCE_REMOVE;
}

// The window's size, place and zoom as they are now, kept when it closes.
struct Remembered {
  WindowMemory memory;
  WebKitWebView* view = nullptr;
};

// Ctrl + = (or +), Ctrl + - and Ctrl + 0 zoom the page, as in a browser.
gboolean onZoomKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  if ((event->state & GDK_CONTROL_MASK) == 0 || (event->state & (GDK_MOD1_MASK | GDK_SUPER_MASK)) != 0) return FALSE;
  int direction;
  switch (event->keyval) {
    case GDK_KEY_equal:
    case GDK_KEY_plus:
    case GDK_KEY_KP_Add:
      direction = 1;
      break;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
      direction = -1;
      break;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      direction = 0;
      break;
    default:
      return FALSE;
  }
  auto* kept = static_cast<Remembered*>(data);
  kept->memory.zoom = ZoomStep(webkit_web_view_get_zoom_level(kept->view), direction);
  webkit_web_view_set_zoom_level(kept->view, kept->memory.zoom);
  return TRUE;
}

// A maximized window keeps the size and place it had before.
gboolean onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* kept = static_cast<Remembered*>(data);
  if (kept->memory.maximized) return FALSE;
  gtk_window_get_size(GTK_WINDOW(widget), &kept->memory.width, &kept->memory.height);
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  kept->memory.x = x;
  kept->memory.y = y;
  return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Remembered*>(data)->memory.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// Only onto a screen that is still there: a monitor unplugged since must not
// leave the window out of sight. Wayland places windows itself.
bool placeable(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height) return true;
  }
  return false;
}

// The window as it was left last time, and its changes kept from now on.
void restoreAndRemember(GtkWidget* window, WebKitWebView* view, Remembered& kept) {
  kept.view = view;
  WindowMemory last = ReadWindowMemory();
  if (last.width > 0) gtk_window_set_default_size(GTK_WINDOW(window), last.width, last.height);
  if (last.x && last.y && placeable(*last.x, *last.y)) gtk_window_move(GTK_WINDOW(window), *last.x, *last.y);
  if (last.maximized) gtk_window_maximize(GTK_WINDOW(window));
  webkit_web_view_set_zoom_level(view, last.zoom);
  kept.memory = last;
  kept.memory.maximized = false;  // until the window says so
  g_signal_connect(window, "key-press-event", G_CALLBACK(onZoomKey), &kept);
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), &kept);
  g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), &kept);
}

// --- the close, asked first while a game is relayed ---------------------

enum CloseAnswer : gint { kKeepPlaying = 1, kCloseAnyway = 2 };

const WindowSettings* gSettings = nullptr;  // the running window's; main loop only
GtkWidget* gCloseQuestion = nullptr;        // the open question, if any; main loop only

void onCloseAnswer(GtkDialog* dialog, gint answer, gpointer) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (answer != kCloseAnyway) {
    log::Line("[ui] window: the close was not confirmed; the game goes on");
    return;
  }
  log::Line("[ui] window: closing anyway");
  if (GtkWindow* window = gWindow.load()) gtk_widget_destroy(GTK_WIDGET(window));
}

void onCloseQuestionGone(GtkWidget*, gpointer) { gCloseQuestion = nullptr; }

// The user's close, from the title bar or Close(true): true when it is
// held for the question.
bool askBeforeClose(GtkWindow* window) {
  if (gCloseQuestion) {
    gtk_window_present(GTK_WINDOW(gCloseQuestion));
    return true;
  }
  const std::string warning = gSettings && gSettings->closeWarning ? gSettings->closeWarning() : std::string();
  if (warning.empty()) return false;
  log::Printf("[ui] window: asking before the close: %s", warning.c_str());
  GtkWidget* dialog = gtk_message_dialog_new(
      window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_WARNING,
      GTK_BUTTONS_NONE, "%s", warning.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Close Orvalis?");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Close anyway", kCloseAnyway);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "_Keep playing", kKeepPlaying);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kKeepPlaying);
  gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kKeepPlaying));
  g_signal_connect(dialog, "response", G_CALLBACK(onCloseAnswer), nullptr);
  g_signal_connect(dialog, "destroy", G_CALLBACK(onCloseQuestionGone), nullptr);
  gCloseQuestion = dialog;
  gtk_widget_show_all(dialog);
  return true;
}

gboolean onDeleteEvent(GtkWidget* window, GdkEvent*, gpointer) { return askBeforeClose(GTK_WINDOW(window)); }

gboolean closeOnMainLoop(gpointer data) {
  const bool ask = data != nullptr;
  GtkWindow* window = gWindow.load();
  if (window && !(ask && askBeforeClose(window))) gtk_widget_destroy(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
}

}  // namespace

Status OpenExternal(const std::string& uri) {
  if (!gWindow.load()) return fail("no window");
  auto call = std::make_shared<OpenCall>();
  call->uri = uri;
  auto answer = call->done.get_future();
  g_main_context_invoke(nullptr, openOnMainLoop, new std::shared_ptr<OpenCall>(call));
  if (answer.wait_for(kMainLoopWait) != std::future_status::ready) return fail("the window did not answer");
  return answer.get();
}

void Present() {
  if (gWindow.load()) g_main_context_invoke(nullptr, presentOnMainLoop, nullptr);
}

void Close(bool ask) {
  static int askTag = 0;
  if (gWindow.load()) g_main_context_invoke(nullptr, closeOnMainLoop, ask ? &askTag : nullptr);
}

void PruneContextMenu(WebKitContextMenu* menu) {
  // A copy: removing an item changes the menu's own list.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool afterSeparator = true;  // a separator first in the menu goes too
  for (GList* at = items; at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    const bool separator = webkit_context_menu_item_is_separator(item);
    bool keep = false;
    if (separator) {
      keep = !afterSeparator;
    } else if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item)) {
      PruneContextMenu(submenu);
      keep = webkit_context_menu_get_n_items(submenu) > 0;
    } else {
      keep = keeps(webkit_context_menu_item_get_stock_action(item));
    }
    if (keep) {
      afterSeparator = separator;
    } else {
      webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
  if (guint n = webkit_context_menu_get_n_items(menu); n > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, n - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
}

Status RunWindow(const WindowSettings& settings) {
  setIdentity(settings.title);
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("no display available (is DISPLAY set?)");
  }
  // After the init, which would make the class "Org.zorvikhall.orvalis".
  gdk_set_program_class(kAppId);
  gtk_window_set_default_icon_name(kIconName);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);

  // Ephemeral: no disk cache or storage on disk, which would keep the
  // page's address, its key with it, in files other users may read.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  g_object_unref(context);  // the view holds it
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                              settings.debug);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), const_cast<std::string*>(&settings.url));
  g_signal_connect(view, "create", G_CALLBACK(onCreate), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), nullptr);
  g_signal_connect(webkit_web_view_get_context(WEBKIT_WEB_VIEW(view)), "download-started",
                   G_CALLBACK(onDownloadStarted), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(onDeleteEvent), nullptr);
  gSettings = &settings;

  Remembered kept;
  restoreAndRemember(window, WEBKIT_WEB_VIEW(view), kept);

  QuitWatch watch{window, 0};
  if (int fd = signals::QuitFd(); fd >= 0) watch.source = g_unix_fd_add(fd, G_IO_IN, onQuitSignal, &watch);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), settings.url.c_str());
  gtk_widget_show_all(window);
  gWindow.store(GTK_WINDOW(window));
  gtk_main();
  gWindow.store(nullptr);

  if (watch.source != 0) g_source_remove(watch.source);
  WriteWindowMemory(kept.memory);
  gSettings = nullptr;
  return {};
}

}  // namespace orvalis::window
