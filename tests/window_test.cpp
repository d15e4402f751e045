#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/memory.h"
#include "window/window.h"

// The GTK window's parts: only where the tree builds it (and so gives this
// test WebKit's headers).
#if __has_include(<webkit2/webkit2.h>)
#define ORVALIS_TEST_GTK_MENU 1
#include "window/context_menu_gtk.h"
#endif

namespace orvalis::window {
namespace {

TEST(Window, StaysOnItsOwnOriginOnly) {
  const std::string page = "http://127.0.0.1:49731";
  const struct {
    const char* target;
    bool stays;
  } cases[] = {
      {"http://127.0.0.1:49731", true},
      {"http://127.0.0.1:49731/", true},
      {"http://127.0.0.1:49731/index.html?x=1#public", true},
      {"HTTP://127.0.0.1:49731/", true},
      {"http://127.0.0.1:4973/", false},
      {"http://127.0.0.1:497311/", false},
      {"http://127.0.0.1:49731.evil.example/", false},
      {"http://127.0.0.1:49731@evil.example/", false},
      {"http://evil.example/?http://127.0.0.1:49731", false},
      {"https://127.0.0.1:49731/", false},
      {"http://localhost:49731/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:8471/standin/canary", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [target, stays] : cases) EXPECT_EQ(StaysOnPage(page, target), stays) << target;
  EXPECT_FALSE(StaysOnPage("", ""));
}

TEST(Window, LoadsOnlyThePageItself) {
  const std::string page = "http://127.0.0.1:49731/#key=0123456789abcdef0123456789abcdef";
  const struct {
    const char* target;
    bool loads;
  } cases[] = {
      {"http://127.0.0.1:49731/#key=0123456789abcdef0123456789abcdef", true},
      {"http://127.0.0.1:49731/", true},  // a reload, the key out of the address
      {"http://127.0.0.1:49731", true},
      {"HTTP://127.0.0.1:49731/#public", true},
      {"http://127.0.0.1:49731/#key=00000000000000000000000000000000", true},  // the page keeps its first key
      {"http://127.0.0.1:49731/index.html#key=00000000000000000000000000000000", false},
      {"http://127.0.0.1:49731/get-config", false},
      {"http://127.0.0.1:49731/?key=0", false},
      {"http://127.0.0.1:49731//", false},
      {"http://127.0.0.1:4973/", false},
      {"http://localhost:49731/", false},
      {"http://127.0.0.1:8471/standin/canary?n=away-link", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [target, loads] : cases) EXPECT_EQ(IsPageAddress(page, target), loads) << target;
}

TEST(Window, ZoomStepsUpDownAndBack) {
  const struct {
    double from;
    int direction;
    double to;
  } cases[] = {
      {1.0, 1, 1.1},   {1.1, 1, 1.25}, {1.0, -1, 0.9}, {0.5, -1, 0.5}, {3.0, 1, 3.0},
      {2.0, 0, 1.0},   {1.2, 1, 1.25}, {1.2, -1, 1.1},  // off the steps: on from where it is
      {1.26, -1, 1.25},
  };
  for (const auto& [from, direction, to] : cases) EXPECT_DOUBLE_EQ(ZoomStep(from, direction), to) << from << " " << direction;
}

TEST(Window, MemoryKeepsWhatIsSaneAndLeavesTheRest) {
  WindowMemory m;
  m.width = 640;
  m.height = 480;
  m.x = -20;
  m.y = 30;
  m.maximized = true;
  m.zoom = 1.25;
  auto back = DecodeWindowMemory(EncodeWindowMemory(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 640);
  EXPECT_EQ(back->height, 480);
  EXPECT_EQ(back->x, -20);
  EXPECT_EQ(back->y, 30);
  EXPECT_TRUE(back->maximized);
  EXPECT_DOUBLE_EQ(back->zoom, 1.25);

  EXPECT_FALSE(DecodeWindowMemory("hello"));
  EXPECT_FALSE(DecodeWindowMemory("[1,2]"));
  const struct {
    const char* text;
    int width;
    bool placed;
    double zoom;
  } cases[] = {
      {R"({})", 0, false, 1.0},
      {R"({"width":100,"height":480})", 0, false, 1.0},       // too small to use
      {R"({"width":640,"height":"480"})", 0, false, 1.0},     // not a number
      {R"({"width":640,"height":480,"x":10})", 640, false, 1.0},  // half a place is none
      {R"({"x":10,"y":20,"zoom":9})", 0, true, 1.0},          // a zoom off the steps' range
      {R"({"x":1e12,"y":20,"zoom":0.5})", 0, false, 0.5},
  };
  for (const auto& [text, width, placed, zoom] : cases) {
    auto got = DecodeWindowMemory(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->width, width) << text;
    EXPECT_EQ(got->x.has_value(), placed) << text;
    EXPECT_DOUBLE_EQ(got->zoom, zoom) << text;
  }
}

#ifdef ORVALIS_TEST_GTK_MENU
// A menu written as tokens: an action's name, "-" for a separator, "sub("
// ... ")" for a submenu.
const struct {
  const char* name;
  WebKitContextMenuAction action;
} kActions[] = {
    {"open-link", WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK},
    {"open-link-window", WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW},
    {"download-link", WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK},
    {"copy-link", WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD},
    {"open-image-window", WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW},
    {"download-image", WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK},
    {"copy-image", WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD},
    {"copy-image-url", WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD},
    {"open-frame-window", WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW},
    {"open-video-window", WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW},
    {"open-audio-window", WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW},
    {"download-video", WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK},
    {"download-audio", WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK},
    {"reload", WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
    {"copy", WEBKIT_CONTEXT_MENU_ACTION_COPY},
    {"paste", WEBKIT_CONTEXT_MENU_ACTION_PASTE},
    {"select-all", WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
    {"bold", WEBKIT_CONTEXT_MENU_ACTION_BOLD},
    {"custom", WEBKIT_CONTEXT_MENU_ACTION_CUSTOM},
};

WebKitContextMenu* buildMenu(const std::vector<std::string>& tokens, size_t& at) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  while (at < tokens.size() && tokens[at] != ")") {
    const std::string& t = tokens[at++];
    WebKitContextMenuItem* item = nullptr;
    if (t == "-") {
      item = webkit_context_menu_item_new_separator();
    } else if (t == "sub(") {
      WebKitContextMenu* submenu = buildMenu(tokens, at);
      ++at;  // ")"
      item = webkit_context_menu_item_new_with_submenu("more", submenu);
    } else if (t == "custom") {
      // As an application or a later WebKit adds one: "Search the Web".
      GSimpleAction* action = g_simple_action_new("search", nullptr);
      item = webkit_context_menu_item_new_from_gaction(G_ACTION(action), "Search the Web", nullptr);
      g_object_unref(action);
    } else {
      for (const auto& [name, action] : kActions) {
        if (t == name) item = webkit_context_menu_item_new_from_stock_action(action);
      }
    }
    if (!item) ADD_FAILURE() << "no such token " << t;
    else webkit_context_menu_append(menu, item);
  }
  return menu;
}

void describe(WebKitContextMenu* menu, std::vector<std::string>& out) {
  for (GList* at = webkit_context_menu_get_items(menu); at; at = at->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(at->data);
    if (webkit_context_menu_item_is_separator(item)) {
      out.push_back("-");
    } else if (WebKitContextMenu* submenu = webkit_context_menu_item_get_submenu(item)) {
      out.push_back("sub(");
      describe(submenu, out);
      out.push_back(")");
    } else {
      std::string name = "?";
      for (const auto& [n, action] : kActions) {
        if (webkit_context_menu_item_get_stock_action(item) == action) name = n;
      }
      out.push_back(name);
    }
  }
}

TEST(Window, ContextMenuKeepsNothingThatOpensOrSaves) {
  using Tokens = std::vector<std::string>;
  const struct {
    const char* what;
    Tokens menu;
    Tokens kept;
  } cases[] = {
      {"on a link",
       {"open-link", "open-link-window", "download-link", "copy-link", "-", "reload"},
       {"copy-link", "-", "reload"}},
      {"on an image",
       {"open-image-window", "download-image", "copy-image", "copy-image-url", "-", "open-frame-window"},
       {"copy-image", "copy-image-url"}},
      {"on media, with an unknown item",
       {"open-video-window", "download-video", "-", "open-audio-window", "download-audio", "custom"},
       {}},
      {"on a selection, with submenus",
       {"-", "open-link", "-", "copy", "paste", "-", "-", "sub(", "open-link", "bold", ")", "sub(", "download-image",
        ")", "select-all", "-"},
       {"copy", "paste", "-", "sub(", "bold", ")", "select-all"}},
  };
  for (const auto& c : cases) {
    size_t at = 0;
    WebKitContextMenu* menu = buildMenu(c.menu, at);
    PruneContextMenu(menu);
    Tokens kept;
    describe(menu, kept);
    EXPECT_EQ(kept, c.kept) << c.what;
    g_object_unref(menu);
  }
}
#endif

}  // namespace
}  // namespace orvalis::window
