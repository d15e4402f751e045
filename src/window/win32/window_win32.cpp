// The window on Windows. Windows' own embedded web view needs a runtime and
// SDK of its own, so the page opens in the user's default browser instead
// (the loopback server checks Host, Origin and Sec-Fetch-Site for exactly
// this), and this small native window stays open beside it: the page's
// address as a link, a button that opens it again, and a few status lines.
// Closing it is closing Orvalis; while a game is relayed, the close asks
// first.

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <exception>

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/win32/quit_event.h"
#include "platform/win32/text.h"
#include "window/memory.h"
#include "util/version.h"
#include "window/window.h"

namespace orvalis::window {
namespace {

constexpr wchar_t kClassName[] = L"OrvalisWindow";
constexpr int kMargin = 24;
constexpr int kLine = 24;
constexpr UINT_PTR kStatusTimer = 1;
constexpr UINT kStatusEveryMs = 1000;

// Asks the window, from any thread, to come forward and open the page again.
constexpr UINT kPresentMessage = WM_APP + 1;
// Closes the window at once, without asking even while a game is relayed:
// the quit signals, Close(false), and the installer, which sends it to the
// window of class OrvalisWindow of a running Orvalis before it replaces it.
constexpr UINT kCloseNowMessage = WM_APP + 2;
// Internal: the close question's box is up and laid out.
constexpr UINT kWidenAnswersMessage = WM_APP + 3;
// While the close question is up, the quit event is looked at this often
// (the loop that waits for it is held by the question's own).
constexpr UINT_PTR kQuestionTimer = 2;
constexpr UINT kQuestionEveryMs = 50;

// Layout and fonts follow the monitor's DPI; these are at 96 DPI (100 %).
constexpr int kBaseDpi = 96;
constexpr int kButtonWidth = 160;
constexpr int kButtonHeight = 32;
constexpr int kDownloadButtonWidth = 200;

// The running window, for the calls other threads make.
std::atomic<HWND> gWindow{nullptr};

enum ControlId : int {
  kHeading = 100,
  kIntro,
  kLink,
  kOpenButton,
  kUpdate,
  kDownloadButton,
  kFirewall,
  kVersion,
  kLogFolderButton,
  kDiagnosticsButton,
  kNotice,
  kShowOtherButton,
  kCloseThisButton,
  kStatusFirst = 200
};

struct State {
  const WindowSettings* settings = nullptr;
  HWND heading = nullptr;
  HWND intro = nullptr;
  HWND link = nullptr;
  HWND button = nullptr;
  HWND version = nullptr;
  HWND logFolderButton = nullptr;
  HWND diagnosticsButton = nullptr;
  std::vector<HWND> status;
  HFONT font = nullptr;
  HFONT headingFont = nullptr;
  HFONT linkFont = nullptr;
  std::string openError;
  int dpi = kBaseDpi;
  HWND update = nullptr;          // "A new version is available", hidden until then
  HWND downloadButton = nullptr;  // beside it
  HWND firewall = nullptr;
  bool updateShown = false;
  std::vector<RttLine> graphs;
  int graphsTop = 0;  // below the status lines
  DWORD style = 0;
  WindowMemory memory;  // kept when the window closes
  std::string diagnosticsNote;  // what the last of the two buttons did
  // Another Orvalis of this user runs: its notice and buttons.
  HWND notice = nullptr;
  HWND showOther = nullptr;
  HWND closeThis = nullptr;
  // The close question, while it is up; closeNow ends it with a close.
  HWND question = nullptr;
  bool asking = false;
  bool closeNow = false;
};

// The close question's box, for the hook that names its buttons.
HWND* gQuestionBox = nullptr;
HHOOK gQuestionHook = nullptr;


// The window's DPI: GetDpiForWindow where the system has it (Windows 10
// 1607 on), else the screen's, which a system-aware program gets at start.
int dpiOf(HWND hwnd) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (getDpiForWindow) {
    if (UINT dpi = getDpiForWindow(hwnd); dpi > 0) return static_cast<int>(dpi);
  }
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : kBaseDpi;
  if (screen) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : kBaseDpi;
}

int px(const State& s, int at96) { return ::MulDiv(at96, s.dpi, kBaseDpi); }

// A relayed game's round-trip time, as on the page: a line over the last
// ten minutes, shaded where the connection was lost, marked at reconnects.
constexpr int kGraphWidth = 240;
constexpr int kGraphHeight = 36;
constexpr int kGraphGap = 8;

RECT graphRect(const State& s, std::size_t i) {
  const int top = s.graphsTop + static_cast<int>(i) * px(s, kGraphHeight + kGraphGap);
  return RECT{px(s, kMargin), top, px(s, kMargin + kGraphWidth), top + px(s, kGraphHeight)};
}

void paintGraph(const State& s, HDC dc, const RECT& r, const RttLine& g) {
  const auto gx = [&](float x) { return r.left + static_cast<int>(x * static_cast<float>(r.right - r.left - 1)); };
  const auto gy = [&](float ms) {
    const float f = g.top > 0 ? std::clamp(ms / g.top, 0.0f, 1.0f) : 0.0f;
    return r.bottom - 2 - static_cast<int>(f * static_cast<float>(r.bottom - r.top - 3));
  };
  HBRUSH white = ::CreateSolidBrush(RGB(255, 255, 255));
  ::FillRect(dc, &r, white);
  ::DeleteObject(white);
  HBRUSH shade = ::CreateSolidBrush(RGB(252, 248, 227));
  for (const auto& [from, to] : g.lost) {
    RECT span{gx(from), r.top, std::max(gx(to), gx(from) + 1), r.bottom};
    ::FillRect(dc, &span, shade);
  }
  ::DeleteObject(shade);
  HPEN mark = ::CreatePen(PS_SOLID, px(s, 2), RGB(138, 109, 59));
  HGDIOBJ old = ::SelectObject(dc, mark);
  for (float x : g.reconnects) {
    ::MoveToEx(dc, gx(x), r.top, nullptr);
    ::LineTo(dc, gx(x), r.bottom);
  }
  HPEN line = ::CreatePen(PS_SOLID, px(s, 1), RGB(49, 112, 143));
  ::SelectObject(dc, line);
  bool drawing = false;
  for (const auto& [x, ms] : g.points) {
    if (ms < 0) {
      drawing = false;  // no figure: a gap, not a line through it
      continue;
    }
    if (drawing) ::LineTo(dc, gx(x), gy(ms));
    else ::MoveToEx(dc, gx(x), gy(ms), nullptr);
    drawing = true;
  }
  HPEN border = ::CreatePen(PS_SOLID, 1, RGB(221, 221, 221));
  ::SelectObject(dc, border);
  ::SelectObject(dc, ::GetStockObject(NULL_BRUSH));
  ::Rectangle(dc, r.left, r.top, r.right, r.bottom);
  ::SelectObject(dc, old);
  for (HPEN p : {mark, line, border}) ::DeleteObject(p);
}

// The message font at the given DPI: SystemParametersInfoForDpi where the
// system has it, else the system's metrics scaled from the screen's DPI.
HFONT dpiFont(int dpi, int scalePercent, bool underline) {
  using SpiForDpiFn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);
  static const auto spiForDpi = reinterpret_cast<SpiForDpiFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "SystemParametersInfoForDpi")));
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof m;
  LOGFONTW f{};
  if (spiForDpi && spiForDpi(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0, static_cast<UINT>(dpi))) {
    f = m.lfMessageFont;
  } else {
    ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0);
    f = m.lfMessageFont;
    HDC screen = ::GetDC(nullptr);
    const int systemDpi = screen ? ::GetDeviceCaps(screen, LOGPIXELSY) : kBaseDpi;
    if (screen) ::ReleaseDC(nullptr, screen);
    f.lfHeight = ::MulDiv(f.lfHeight, dpi, systemDpi > 0 ? systemDpi : kBaseDpi);
  }
  f.lfHeight = f.lfHeight * scalePercent / 100;
  f.lfUnderline = underline ? TRUE : FALSE;
  return ::CreateFontIndirectW(&f);
}

// (Re)makes the fonts for the window's DPI and hands them to every control.
void applyFonts(State& s) {
  HFONT old[] = {s.font, s.headingFont, s.linkFont};
  s.font = dpiFont(s.dpi, 100, false);
  s.headingFont = dpiFont(s.dpi, 180, false);
  s.linkFont = dpiFont(s.dpi, 100, true);
  auto set = [](HWND control, HFONT font) {
    if (control) ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  };
  set(s.heading, s.headingFont);
  set(s.link, s.linkFont);
  for (HWND control : {s.intro, s.button, s.update, s.downloadButton, s.firewall, s.version, s.logFolderButton,
                       s.diagnosticsButton, s.notice, s.showOther, s.closeThis}) {
    set(control, s.font);
  }
  for (HWND line : s.status) set(line, s.font);
  for (HFONT f : old) {
    if (f) ::DeleteObject(f);
  }
}


// Opens the page in the default browser.
Status openInBrowser(const std::string& url) {
  auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", win32::Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32; the handle type of its result is only
  // historical.
  if (r > 32) return {};
  return fail("opening " + url + " in the browser: " +
              win32::ErrorText(static_cast<unsigned long>(::GetLastError())));
}

// The folder in the file manager.
Status openFolder(const std::string& folder) {
  if (folder.empty()) return fail("opening the log folder: no log folder");
  auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", win32::Wide(folder).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return {};
  return fail("opening the log folder " + folder + ": " +
              win32::ErrorText(static_cast<unsigned long>(::GetLastError())));
}

// The text on the clipboard, as Unicode text, which every program reads.
Status putOnClipboard(HWND owner, const std::string& text) {
  const std::wstring wide = win32::Wide(text);
  HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
  if (!memory) return fail("no memory for the clipboard");
  if (void* at = ::GlobalLock(memory)) {
    std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, static_cast<wchar_t*>(at));
    ::GlobalUnlock(memory);
  }
  if (!::OpenClipboard(owner)) {
    ::GlobalFree(memory);
    return fail("the clipboard is in use: " + win32::ErrorText(::GetLastError()));
  }
  ::EmptyClipboard();
  // Once set, the memory is the clipboard's.
  const bool set = ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  const DWORD error = ::GetLastError();
  ::CloseClipboard();
  if (!set) {
    ::GlobalFree(memory);
    return fail("the clipboard refused the text: " + win32::ErrorText(error));
  }
  return {};
}

HWND label(HWND parent, int id, const std::wstring& text, DWORD extraStyle = 0) {
  // SS_NOPREFIX keeps an ampersand in an address or status line from being drawn as an underlined
  // shortcut letter. The control has no size until layout places it.
  return ::CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | extraStyle,
                           0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           ::GetModuleHandleW(nullptr), nullptr);
}

void layout(State& s, HWND hwnd) {
  RECT rc;
  ::GetClientRect(hwnd, &rc);
  const int margin = px(s, kMargin), line = px(s, kLine);
  const int width = std::max<int>(rc.right - 2 * margin, px(s, 100));
  int y = margin;
  ::MoveWindow(s.heading, margin, y, width, 2 * line, TRUE);
  y += 2 * line;
  ::MoveWindow(s.version, margin, y, width, line, TRUE);
  y += line;
  if (s.notice && ::IsWindowVisible(s.notice)) {
    ::MoveWindow(s.notice, margin, y, width, 3 * line, TRUE);
    y += 3 * line;
    ::MoveWindow(s.showOther, margin, y, px(s, 220), px(s, kButtonHeight), TRUE);
    ::MoveWindow(s.closeThis, margin + px(s, 232), y, px(s, kButtonWidth), px(s, kButtonHeight), TRUE);
    y += px(s, kButtonHeight) + line;
  }
  ::MoveWindow(s.intro, margin, y, width, 2 * line, TRUE);
  y += 2 * line;
  ::MoveWindow(s.link, margin, y, width, line, TRUE);
  y += line + line / 2;
  ::MoveWindow(s.button, margin, y, px(s, kButtonWidth), px(s, kButtonHeight), TRUE);
  const int next = px(s, kButtonWidth + 16);
  if (s.logFolderButton) ::MoveWindow(s.logFolderButton, margin + next, y, px(s, kButtonWidth), px(s, kButtonHeight), TRUE);
  if (s.diagnosticsButton) {
    ::MoveWindow(s.diagnosticsButton, margin + 2 * next, y, px(s, kButtonWidth), px(s, kButtonHeight), TRUE);
  }
  y += px(s, kButtonHeight) + line / 2;
  if (s.updateShown) {
    const int button = px(s, kDownloadButtonWidth);
    ::MoveWindow(s.update, margin, y + (px(s, kButtonHeight) - line) / 2, width - button - margin, line, TRUE);
    ::MoveWindow(s.downloadButton, margin + width - button, y, button, px(s, kButtonHeight), TRUE);
    y += px(s, kButtonHeight) + line / 2;
  }
  ::MoveWindow(s.firewall, margin, y, width, 3 * line, TRUE);
  y += 3 * line + line / 2;
  for (HWND status : s.status) {
    ::MoveWindow(status, margin, y, width, line, TRUE);
    y += line;
  }
  s.graphsTop = y + px(s, kGraphGap);
  // A move copies a control's old pixels, which the moves before it may
  // have left stale: everything is drawn anew.
  ::RedrawWindow(hwnd, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

// The update notice, shown once the page's version check found a newer
// version.
void refreshUpdate(State& s, HWND hwnd) {
  const bool shown = s.settings->newVersion && s.settings->newVersion();
  if (shown == s.updateShown) return;
  s.updateShown = shown;
  ::ShowWindow(s.update, shown ? SW_SHOW : SW_HIDE);
  ::ShowWindow(s.downloadButton, shown ? SW_SHOW : SW_HIDE);
  layout(s, hwnd);
}

// The firewall asks at the first login, when the join listener opens on
// every address; this says what the answer changes.
constexpr wchar_t kFirewallNote[] =
    L"At your first login Windows Firewall may ask whether Orvalis may accept connections. Allow it (on private "
    L"networks) only if Warcraft III on other computers of your network should join games through this one. "
    L"Warcraft III on this PC joins either way: it connects to Orvalis over loopback.";

// Creates the controls this file adds to the window, hidden where they wait
// for their moment.
void createDesktopControls(State& s, HWND hwnd) {
  s.update = label(hwnd, kUpdate, L"A new version is available");
  ::ShowWindow(s.update, SW_HIDE);
  s.downloadButton = ::CreateWindowExW(0, L"BUTTON", L"Open download page", WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON,
                                       0, 0, 0, 0, hwnd,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(kDownloadButton)),
                                       ::GetModuleHandleW(nullptr), nullptr);
  s.firewall = label(hwnd, kFirewall, kFirewallNote);
}

// The window's size for its DPI: the settings' client area at 96 DPI,
// scaled.
void sizeForDpi(State& s, HWND hwnd) {
  using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = reinterpret_cast<AdjustForDpiFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  const DWORD style = static_cast<DWORD>(::GetWindowLongW(hwnd, GWL_STYLE));
  // The size kept last time, else the settings': both at 96 DPI.
  const bool kept = s.memory.width > 0;
  RECT frame{0, 0, px(s, kept ? s.memory.width : s.settings->width), px(s, kept ? s.memory.height : s.settings->height)};
  if (!adjustForDpi || !adjustForDpi(&frame, style, FALSE, 0, static_cast<UINT>(s.dpi))) {
    ::AdjustWindowRectEx(&frame, style, FALSE, 0);
  }
  ::SetWindowPos(hwnd, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void refreshStatus(State& s, HWND hwnd) {
  refreshUpdate(s, hwnd);
  // Nobody reads a minimized window: the status is not gathered for it.
  if (!s.settings->statusLines || ::IsIconic(hwnd)) return;
  std::vector<std::string> lines = s.settings->statusLines();
  if (!s.openError.empty()) lines.push_back(s.openError);
  if (!s.diagnosticsNote.empty()) lines.push_back(s.diagnosticsNote);
  bool grew = false;
  while (s.status.size() < lines.size()) {
    HWND line = label(hwnd, kStatusFirst + static_cast<int>(s.status.size()), L"");
    ::SendMessageW(line, WM_SETFONT, reinterpret_cast<WPARAM>(s.font), FALSE);
    s.status.push_back(line);
    grew = true;
  }
  for (std::size_t i = 0; i < s.status.size(); ++i) {
    std::wstring text = i < lines.size() ? win32::Wide(lines[i]) : std::wstring();
    wchar_t current[512];
    ::GetWindowTextW(s.status[i], current, 512);
    if (text != current) ::SetWindowTextW(s.status[i], text.c_str());
  }
  if (grew) layout(s, hwnd);
  const std::size_t drawn = s.graphs.size();
  s.graphs = s.settings->rttLines ? s.settings->rttLines() : std::vector<RttLine>{};
  if (drawn || !s.graphs.empty()) {
    RECT area{0, s.graphsTop, graphRect(s, 0).right + 1, graphRect(s, std::max(drawn, s.graphs.size())).top};
    ::InvalidateRect(hwnd, &area, TRUE);
  }
}

// The frame's extents around a page area of width by height.
RECT frameFor(DWORD style, int width, int height) {
  RECT frame{0, 0, width, height};
  ::AdjustWindowRectEx(&frame, style, FALSE, 0);
  return frame;
}

// Where and how big the window was before it was maximized or minimized.
void keepPlacement(State& s, HWND hwnd) {
  WINDOWPLACEMENT place{};
  place.length = sizeof place;
  if (!::GetWindowPlacement(hwnd, &place)) return;
  const RECT extents = frameFor(s.style, 0, 0);
  const RECT& r = place.rcNormalPosition;
  // Kept at 96 DPI, so that the next start on another scale gets the same
  // room for its text.
  s.memory.width = ::MulDiv((r.right - r.left) - (extents.right - extents.left), kBaseDpi, s.dpi);
  s.memory.height = ::MulDiv((r.bottom - r.top) - (extents.bottom - extents.top), kBaseDpi, s.dpi);
  s.memory.x = static_cast<int>(r.left);
  s.memory.y = static_cast<int>(r.top);
  s.memory.maximized = place.showCmd == SW_SHOWMAXIMIZED;
}

// The place kept last time, only onto a screen that is still there.
std::optional<POINT> keptPlace(const WindowMemory& m) {
  if (!m.x || !m.y) return std::nullopt;
  POINT p{*m.x, *m.y};
  if (!::MonitorFromPoint(p, MONITOR_DEFAULTTONULL)) return std::nullopt;
  return p;
}

HWND pushButton(HWND parent, int id, const wchar_t* text, HFONT font) {
  HWND b = ::CreateWindowExW(0, L"BUTTON", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0,
                             parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr),
                             nullptr);
  ::SendMessageW(b, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return b;
}

void copyDiagnostics(State& s, HWND hwnd) {
  // Called from the window's procedure, where nothing may be thrown.
  std::string report;
  try {
    report = s.settings->diagnostics();
  } catch (const std::exception& e) {
    s.diagnosticsNote = std::string("The diagnostics could not be gathered: ") + e.what();
    refreshStatus(s, hwnd);
    return;
  }
  Status copied = putOnClipboard(hwnd, report);
  s.diagnosticsNote = copied ? "The diagnostics are on the clipboard: paste them where you ask for help."
                             : "Copying the diagnostics failed: " + copied.error();
  refreshStatus(s, hwnd);
}

// Shows or hides the notice that another Orvalis runs, as asked anew.
void refreshNotice(State& s, HWND hwnd) {
  const std::string text = s.settings->otherInstance ? s.settings->otherInstance() : std::string();
  if (!text.empty() && !s.notice) {
    s.notice = label(hwnd, kNotice, L"");
    ::SendMessageW(s.notice, WM_SETFONT, reinterpret_cast<WPARAM>(s.font), FALSE);
    s.showOther = pushButton(hwnd, kShowOtherButton, L"Show the running Orvalis", s.font);
    s.closeThis = pushButton(hwnd, kCloseThisButton, L"Close this one", s.font);
  }
  if (!s.notice) return;
  ::SetWindowTextW(s.notice, win32::Wide(text).c_str());
  for (HWND w : {s.notice, s.showOther, s.closeThis}) ::ShowWindow(w, text.empty() ? SW_HIDE : SW_SHOW);
  layout(s, hwnd);
}

// The box sized its buttons for "OK" and "Cancel": wide enough for the
// question's own answers, side by side in its middle.
void widenAnswers(HWND box) {
  HWND first = ::GetDlgItem(box, IDOK);
  HWND second = ::GetDlgItem(box, IDCANCEL);
  if (!first || !second) return;
  RECT a, b, client;
  ::GetWindowRect(first, &a);
  ::GetWindowRect(second, &b);
  ::MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&a), 2);
  ::MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&b), 2);
  ::GetClientRect(box, &client);
  HDC dc = ::GetDC(first);
  HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(first, WM_GETFONT, 0, 0)));
  int text = 0;
  for (const wchar_t* t : {L"Close anyway", L"Keep playing"}) {
    SIZE size{};
    ::GetTextExtentPoint32W(dc, t, static_cast<int>(wcslen(t)), &size);
    text = std::max<int>(text, size.cx);
  }
  ::SelectObject(dc, old);
  ::ReleaseDC(first, dc);
  const int height = a.bottom - a.top;
  const int width = std::max<int>(a.right - a.left, text + height);
  const int gap = std::max<int>(b.left - a.right, height / 3);
  const int need = 2 * width + gap + 2 * height;
  if (need > client.right) {
    RECT frame;
    ::GetWindowRect(box, &frame);
    ::SetWindowPos(box, nullptr, 0, 0, frame.right - frame.left + need - client.right, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::GetClientRect(box, &client);
  }
  const int left = (client.right - (2 * width + gap)) / 2;
  ::MoveWindow(first, left, a.top, width, height, TRUE);
  ::MoveWindow(second, left + width + gap, b.top, width, height, TRUE);
}

// Names the message box's buttons as the question asks them.
LRESULT CALLBACK questionHook(int code, WPARAM wp, LPARAM lp) {
  if (code == HCBT_ACTIVATE && gQuestionBox) {
    auto box = reinterpret_cast<HWND>(wp);
    *gQuestionBox = box;
    gQuestionBox = nullptr;
    ::SetDlgItemTextW(box, IDOK, L"&Close anyway");
    ::SetDlgItemTextW(box, IDCANCEL, L"&Keep playing");
    // Once the box has laid itself out: its own loop passes this on.
    ::PostMessageW(::GetWindow(box, GW_OWNER), kWidenAnswersMessage, reinterpret_cast<WPARAM>(box), 0);
  }
  return ::CallNextHookEx(gQuestionHook, code, wp, lp);
}

// The user's close: at once, or after the question while a game is
// relayed. "Keep playing" is the default, and Escape's answer.
void closeAsked(State& s, HWND hwnd) {
  if (s.asking) {
    if (s.question) ::SetForegroundWindow(s.question);
    return;
  }
  const std::string warning = s.settings->closeWarning ? s.settings->closeWarning() : std::string();
  if (warning.empty()) {
    ::DestroyWindow(hwnd);
    return;
  }
  log::Printf("[ui] window: asking before the close: %s", warning.c_str());
  s.asking = true;
  s.closeNow = false;
  s.question = nullptr;
  gQuestionBox = &s.question;
  gQuestionHook = ::SetWindowsHookExW(WH_CBT, questionHook, nullptr, ::GetCurrentThreadId());
  ::SetTimer(hwnd, kQuestionTimer, kQuestionEveryMs, nullptr);
  const int answer = ::MessageBoxW(hwnd, win32::Wide(warning).c_str(), L"Close Orvalis?",
                                   MB_OKCANCEL | MB_DEFBUTTON2 | MB_ICONWARNING);
  ::KillTimer(hwnd, kQuestionTimer);
  if (gQuestionHook) ::UnhookWindowsHookEx(gQuestionHook);
  gQuestionHook = nullptr;
  gQuestionBox = nullptr;
  s.question = nullptr;
  s.asking = false;
  if (answer == IDOK || s.closeNow) {
    log::Line("[ui] window: closing anyway");
    ::DestroyWindow(hwnd);
    return;
  }
  log::Line("[ui] window: the close was not confirmed; the game goes on");
}

// A close that must not wait: while the question is up, it is ended first.
void closeNow(State& s, HWND hwnd) {
  if (!s.asking) {
    ::DestroyWindow(hwnd);
    return;
  }
  s.closeNow = true;
  if (s.question) ::PostMessageW(s.question, WM_COMMAND, IDCANCEL, 0);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<State*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      break;
    }
    case WM_CREATE: {
      s->dpi = dpiOf(hwnd);
      s->heading = label(hwnd, kHeading, win32::Wide(s->settings->title));
      s->intro = label(hwnd, kIntro,
                       L"Orvalis runs in your web browser. Keep this window open while you play; "
                       L"closing it ends Orvalis.");
      // The key stays out of sight; the link opens the whole address.
      s->link = label(hwnd, kLink, win32::Wide(s->settings->url.substr(0, s->settings->url.find('#'))), SS_NOTIFY);
      s->button = ::CreateWindowExW(0, L"BUTTON", L"Open Orvalis", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                                    0, 0, 0, 0, hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kOpenButton)),
                                    ::GetModuleHandleW(nullptr), nullptr);
      s->version = label(hwnd, kVersion, win32::Wide(std::string("Orvalis ") + kReleaseVersion));
      if (!s->settings->logFolder.empty()) {
        s->logFolderButton = pushButton(hwnd, kLogFolderButton, L"Open log folder", s->font);
      }
      if (s->settings->diagnostics) {
        s->diagnosticsButton = pushButton(hwnd, kDiagnosticsButton, L"Copy diagnostics", s->font);
      }
      createDesktopControls(*s, hwnd);
      applyFonts(*s);
      refreshStatus(*s, hwnd);
      refreshNotice(*s, hwnd);
      layout(*s, hwnd);
      ::SetTimer(hwnd, kStatusTimer, kStatusEveryMs, nullptr);
      return 0;
    }
    case WM_SIZE:
      if (s && s->heading) layout(*s, hwnd);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(hwnd, &ps);
      for (std::size_t i = 0; i < s->graphs.size(); ++i) paintGraph(*s, dc, graphRect(*s, i), s->graphs[i]);
      ::EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_TIMER:
      if (wp == kStatusTimer) refreshStatus(*s, hwnd);
      if (wp == kQuestionTimer) {
        HANDLE quit = static_cast<HANDLE>(signals::QuitEvent());
        if (quit && ::WaitForSingleObject(quit, 0) == WAIT_OBJECT_0) {
          ::ResetEvent(quit);
          closeNow(*s, hwnd);
        }
      }
      return 0;
    case WM_CLOSE:
      closeAsked(*s, hwnd);
      return 0;
    case kCloseNowMessage:
      closeNow(*s, hwnd);
      return 0;
    case kWidenAnswersMessage:
      if (s->question == reinterpret_cast<HWND>(wp)) widenAnswers(s->question);
      return 0;
    case WM_CTLCOLORSTATIC: {
      // Every label on the window's own background, not the dialog grey.
      auto dc = reinterpret_cast<HDC>(wp);
      if (reinterpret_cast<HWND>(lp) == s->link) ::SetTextColor(dc, RGB(0, 102, 204));
      ::SetBkColor(dc, ::GetSysColor(COLOR_WINDOW));
      ::SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
    }
    case WM_DPICHANGED: {
      // Another monitor: fonts and layout for its DPI, at the size Windows
      // suggests.
      s->dpi = HIWORD(wp);
      applyFonts(*s);
      const auto* suggested = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      layout(*s, hwnd);
      return 0;
    }
    case WM_SETCURSOR:
      if (reinterpret_cast<HWND>(wp) == s->link) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_COMMAND:
      if ((LOWORD(wp) == kOpenButton && HIWORD(wp) == BN_CLICKED) ||
          (LOWORD(wp) == kLink && HIWORD(wp) == STN_CLICKED)) {
        Status opened = openInBrowser(s->settings->url);
        s->openError = opened ? std::string() : opened.error();
        refreshStatus(*s, hwnd);
        return 0;
      }
      if (LOWORD(wp) == kDownloadButton && HIWORD(wp) == BN_CLICKED && s->settings->openDownload) {
        Status opened = s->settings->openDownload();
        s->openError = opened ? std::string() : opened.error();
        refreshStatus(*s, hwnd);
        return 0;
      }
      if (LOWORD(wp) == kLogFolderButton && HIWORD(wp) == BN_CLICKED) {
        Status opened = openFolder(s->settings->logFolder);
        s->diagnosticsNote = opened ? std::string() : opened.error();
        refreshStatus(*s, hwnd);
        return 0;
      }
      if (LOWORD(wp) == kDiagnosticsButton && HIWORD(wp) == BN_CLICKED) {
        copyDiagnostics(*s, hwnd);
        return 0;
      }
      if (LOWORD(wp) == kShowOtherButton && HIWORD(wp) == BN_CLICKED) {
        Status shown = s->settings->showOther ? s->settings->showOther() : fail("not offered");
        s->openError = shown ? std::string() : "Cannot show the running Orvalis: " + shown.error();
        refreshStatus(*s, hwnd);
        refreshNotice(*s, hwnd);
        return 0;
      }
      if (LOWORD(wp) == kCloseThisButton && HIWORD(wp) == BN_CLICKED) {
        closeAsked(*s, hwnd);
        return 0;
      }
      break;
    case kPresentMessage: {
      if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
      ::SetForegroundWindow(hwnd);
      Status opened = openInBrowser(s->settings->url);
      s->openError = opened ? std::string() : opened.error();
      refreshStatus(*s, hwnd);
      return 0;
    }
    case WM_ENDSESSION:
      if (wp) {
        if (s->settings->onSessionEnd) s->settings->onSessionEnd();
        // Should Windows let the program live on, the loop ends as after a
        // close.
        ::PostQuitMessage(0);
      }
      return 0;
    case WM_DESTROY:
      gWindow.store(nullptr);
      keepPlacement(*s, hwnd);
      ::KillTimer(hwnd, kStatusTimer);
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

Status OpenExternal(const std::string& uri) {
  if (!gWindow.load()) return fail("no window");
  // The shell may hand the address to a COM server; this thread may not
  // have COM yet.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", win32::Wide(uri).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  const DWORD error = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (r > 32) return {};
  return fail("opening " + uri + ": " + win32::ErrorText(static_cast<unsigned long>(error)));
}

void Present() {
  if (HWND hwnd = gWindow.load()) ::PostMessageW(hwnd, kPresentMessage, 0, 0);
}

void Close(bool ask) {
  if (HWND hwnd = gWindow.load()) ::PostMessageW(hwnd, ask ? WM_CLOSE : kCloseNowMessage, 0, 0);
}

Status RunWindow(const WindowSettings& settings) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
  if (!wc.hIcon) wc.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kClassName;
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return fail("RegisterClass: " + win32::ErrorText(::GetLastError()));
  }

  State state;
  state.settings = &settings;
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!settings.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  state.style = style;
  state.memory = ReadWindowMemory();
  const bool sized = state.memory.width > 0;
  const RECT frame = frameFor(style, sized ? state.memory.width : settings.width,
                              sized ? state.memory.height : settings.height);
  const std::optional<POINT> place = keptPlace(state.memory);
  HWND hwnd = ::CreateWindowExW(0, kClassName, win32::Wide(settings.title).c_str(), style,
                                place ? place->x : CW_USEDEFAULT, place ? place->y : CW_USEDEFAULT,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, &state);
  if (!hwnd) {
    return fail("CreateWindow: " + win32::ErrorText(::GetLastError()));
  }
  if (state.dpi != kBaseDpi) sizeForDpi(state, hwnd);
  ::ShowWindow(hwnd, state.memory.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  ::UpdateWindow(hwnd);
  gWindow.store(hwnd);

  if (Status opened = openInBrowser(settings.url); !opened) {
    state.openError = opened.error();
    refreshStatus(state, hwnd);
  }

  HANDLE quit = static_cast<HANDLE>(signals::QuitEvent());
  for (;;) {
    DWORD w = quit ? ::MsgWaitForMultipleObjectsEx(1, &quit, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE)
                   : WAIT_OBJECT_0 + 1;
    if (quit && w == WAIT_OBJECT_0) {
      // Where the user's close ends, without its question: a console
      // event never waits for an answer.
      ::ResetEvent(quit);
      ::SendMessageW(hwnd, kCloseNowMessage, 0, 0);
    }
    MSG msg;
    bool ended = false;
    if (quit) {
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
          ended = true;
          break;
        }
        if (!::IsDialogMessageW(hwnd, &msg)) {
          ::TranslateMessage(&msg);
          ::DispatchMessageW(&msg);
        }
      }
    } else if (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (!::IsDialogMessageW(hwnd, &msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    } else {
      ended = true;
    }
    if (ended) break;
  }
  for (HFONT f : {state.font, state.headingFont, state.linkFont}) {
    if (f) ::DeleteObject(f);
  }
  WriteWindowMemory(state.memory);
  return {};
}

}  // namespace orvalis::window
