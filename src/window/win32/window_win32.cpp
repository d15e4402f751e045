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

#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/win32/quit_event.h"
#include "platform/win32/text.h"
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

// The running window, for the calls other threads make.
std::atomic<HWND> gWindow{nullptr};

enum ControlId : int {
  kHeading = 100,
  kIntro,
  kLink,
  kOpenButton,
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
  std::vector<HWND> status;
  HFONT font = nullptr;
  HFONT headingFont = nullptr;
  HFONT linkFont = nullptr;
  std::string openError;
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

HFONT messageFont(int scalePercent, bool underline) {
  NONCLIENTMETRICSW m{};
  m.cbSize = sizeof m;
  ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0);
  LOGFONTW f = m.lfMessageFont;
  f.lfHeight = f.lfHeight * scalePercent / 100;
  f.lfUnderline = underline ? TRUE : FALSE;
  return ::CreateFontIndirectW(&f);
}

// Opens the page in the default browser.
Status openInBrowser(const std::string& url) {
  auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", win32::Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return {};
  return fail("opening " + url + " in the browser: " +
              win32::ErrorText(static_cast<unsigned long>(::GetLastError())));
}

HWND label(HWND parent, int id, const std::wstring& text, DWORD extraStyle = 0) {
  return ::CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX | extraStyle,
                           0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                           ::GetModuleHandleW(nullptr), nullptr);
}

void layout(State& s, HWND hwnd) {
  RECT rc;
  ::GetClientRect(hwnd, &rc);
  const int width = std::max<int>(rc.right - 2 * kMargin, 100);
  int y = kMargin;
  ::MoveWindow(s.heading, kMargin, y, width, 2 * kLine, TRUE);
  y += 2 * kLine;
  if (s.notice && ::IsWindowVisible(s.notice)) {
    ::MoveWindow(s.notice, kMargin, y, width, 3 * kLine, TRUE);
    y += 3 * kLine;
    ::MoveWindow(s.showOther, kMargin, y, 220, 32, TRUE);
    ::MoveWindow(s.closeThis, kMargin + 232, y, 160, 32, TRUE);
    y += 32 + kLine;
  }
  ::MoveWindow(s.intro, kMargin, y, width, 2 * kLine, TRUE);
  y += 2 * kLine;
  ::MoveWindow(s.link, kMargin, y, width, kLine, TRUE);
  y += kLine + kLine / 2;
  ::MoveWindow(s.button, kMargin, y, 160, 32, TRUE);
  y += 32 + kLine;
  for (HWND line : s.status) {
    ::MoveWindow(line, kMargin, y, width, kLine, TRUE);
    y += kLine;
  }
}

void refreshStatus(State& s, HWND hwnd) {
  // Nobody reads a minimized window: the status is not gathered for it.
  if (!s.settings->statusLines || ::IsIconic(hwnd)) return;
  std::vector<std::string> lines = s.settings->statusLines();
  if (!s.openError.empty()) lines.push_back(s.openError);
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
}

HWND button(HWND parent, int id, const wchar_t* text, HFONT font) {
  HWND b = ::CreateWindowExW(0, L"BUTTON", text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0,
                             parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                             ::GetModuleHandleW(nullptr), nullptr);
  ::SendMessageW(b, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return b;
}

// Shows or hides the notice that another Orvalis runs, as asked anew.
void refreshNotice(State& s, HWND hwnd) {
  const std::string text = s.settings->otherInstance ? s.settings->otherInstance() : std::string();
  if (!text.empty() && !s.notice) {
    s.notice = label(hwnd, kNotice, L"");
    ::SendMessageW(s.notice, WM_SETFONT, reinterpret_cast<WPARAM>(s.font), FALSE);
    s.showOther = button(hwnd, kShowOtherButton, L"Show the running Orvalis", s.font);
    s.closeThis = button(hwnd, kCloseThisButton, L"Close this one", s.font);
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
      s->font = messageFont(100, false);
      s->headingFont = messageFont(180, false);
      s->linkFont = messageFont(100, true);
      s->heading = label(hwnd, kHeading, win32::Wide(s->settings->title));
      s->intro = label(hwnd, kIntro,
                       L"Orvalis runs in your web browser. Keep this window open while you play; "
                       L"closing it ends Orvalis.");
      // The key stays out of sight; the link opens the whole address.
      s->link = label(hwnd, kLink, win32::Wide(s->settings->url.substr(0, s->settings->url.find('#'))), SS_NOTIFY);
      s->button = ::CreateWindowExW(0, L"BUTTON", L"Open Orvalis", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                                    0, 0, 0, 0, hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kOpenButton)),
                                    ::GetModuleHandleW(nullptr), nullptr);
      ::SendMessageW(s->heading, WM_SETFONT, reinterpret_cast<WPARAM>(s->headingFont), FALSE);
      ::SendMessageW(s->intro, WM_SETFONT, reinterpret_cast<WPARAM>(s->font), FALSE);
      ::SendMessageW(s->link, WM_SETFONT, reinterpret_cast<WPARAM>(s->linkFont), FALSE);
      ::SendMessageW(s->button, WM_SETFONT, reinterpret_cast<WPARAM>(s->font), FALSE);
      refreshStatus(*s, hwnd);
      refreshNotice(*s, hwnd);
      layout(*s, hwnd);
      ::SetTimer(hwnd, kStatusTimer, kStatusEveryMs, nullptr);
      return 0;
    }
    case WM_SIZE:
      if (s && s->heading) layout(*s, hwnd);
      return 0;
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
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(lp) == s->link) {
        auto dc = reinterpret_cast<HDC>(wp);
        ::SetTextColor(dc, RGB(0, 102, 204));
        ::SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
      }
      break;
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
  RECT frame{0, 0, settings.width, settings.height};
  ::AdjustWindowRectEx(&frame, style, FALSE, 0);
  HWND hwnd = ::CreateWindowExW(0, kClassName, win32::Wide(settings.title).c_str(), style, CW_USEDEFAULT,
                                CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, instance, &state);
  if (!hwnd) {
    return fail("CreateWindow: " + win32::ErrorText(::GetLastError()));
  }
  ::ShowWindow(hwnd, SW_SHOWNORMAL);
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
  return {};
}

}  // namespace orvalis::window
