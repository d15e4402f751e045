// orvalis-window: Orvalis's window seen from outside, for the tests that run
// the Windows program under Wine.
//   orvalis-window text    prints the window's title, then every text that
//                          the window shows, one a line (hidden ones not)
//   orvalis-window close   asks the window to close (WM_CLOSE), as the
//                          user's click on its close box does
//   orvalis-window close-now
//                          closes it without a question (WM_APP + 2), as
//                          the installer does
//   orvalis-window question
//                          prints the texts of the question before a close
//                          ("Close Orvalis?"), one a line
//   orvalis-window click TEXT
//                          clicks the button of that text, in the question
//                          or in any Orvalis window, as the user's click
//                          does (BM_CLICK, answered before this returns
//                          unless the click opens a question)
//   orvalis-window texts   prints the texts of every Orvalis window, each
//                          after a line "--"
//   orvalis-window end-session
//                          ends the program as Windows does at logoff: asks
//                          the window (WM_QUERYENDSESSION), tells it
//                          (WM_ENDSESSION), then terminates the program as
//                          soon as the window has answered; prints
//                          "session ended"
//   orvalis-window text-of TITLE, orvalis-window click-in TITLE TEXT
//                          the same for another program's window whose
//                          title begins with TITLE (the installer's);
//                          click-in waits for the button to be shown and
//                          enabled
//   orvalis-window clipboard
//                          prints the clipboard's text
// Waits up to 30 s for the window to appear; exit status 1 if it doesn't.

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string textOf(HWND hwnd) {
  wchar_t buf[1024];
  ::GetWindowTextW(hwnd, buf, 1024);
  return utf8(buf);
}

BOOL CALLBACK printChild(HWND child, LPARAM) {
  if (!::IsWindowVisible(child)) return TRUE;  // what the user does not see
  std::printf("%s\n", textOf(child).c_str());
  return TRUE;
}

int endSession(HWND hwnd) {
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  HANDLE process = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!process) {
    std::fprintf(stderr, "orvalis-window: cannot open the window's process\n");
    return 1;
  }
  // Windows waits about 5 s for each answer before it offers to end the
  // program regardless.
  DWORD_PTR answer = 0;
  if (!::SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer) ||
      !answer) {
    std::fprintf(stderr, "orvalis-window: WM_QUERYENDSESSION refused or unanswered\n");
    return 1;
  }
  if (!::SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer)) {
    std::fprintf(stderr, "orvalis-window: WM_ENDSESSION unanswered\n");
    return 1;
  }
  const bool ended = ::TerminateProcess(process, 1) && ::WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  if (!ended) {
    std::fprintf(stderr, "orvalis-window: cannot end the window's process\n");
    return 1;
  }
  std::printf("session ended\n");
  return 0;
}

// The first top-level window whose title begins with a text (the
// installer's title gains the page's name after a colon).
struct TitleSearch {
  std::wstring prefix;
  HWND found = nullptr;
};

BOOL CALLBACK findTitled(HWND hwnd, LPARAM lp) {
  auto* search = reinterpret_cast<TitleSearch*>(lp);
  wchar_t title[256];
  ::GetWindowTextW(hwnd, title, 256);
  if (::IsWindowVisible(hwnd) && std::wstring(title).rfind(search->prefix, 0) == 0) {
    search->found = hwnd;
    return FALSE;
  }
  return TRUE;
}

HWND titled(const std::wstring& prefix) {
  TitleSearch search{prefix};
  ::EnumWindows(findTitled, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

struct ButtonSearch {
  std::wstring text;
  HWND found = nullptr;
};

BOOL CALLBACK findButton(HWND child, LPARAM lp) {
  auto* search = reinterpret_cast<ButtonSearch*>(lp);
  wchar_t cls[32], text[256];
  ::GetClassNameW(child, cls, 32);
  ::GetWindowTextW(child, text, 256);
  if (std::wstring(cls) == L"Button" && search->text == text && ::IsWindowVisible(child) &&
      ::IsWindowEnabled(child)) {
    search->found = child;
    return FALSE;
  }
  return TRUE;
}

int clickButton(HWND hwnd, const std::wstring& text, int tries = 1) {
  ButtonSearch search{text};
  for (int i = 0; i < tries && !search.found; ++i) {
    if (i > 0) ::Sleep(100);
    ::EnumChildWindows(hwnd, findButton, reinterpret_cast<LPARAM>(&search));
  }
  if (!search.found) {
    std::fprintf(stderr, "orvalis-window: no visible button \"%s\"\n", utf8(text.c_str()).c_str());
    return 1;
  }
  ::SendMessageW(search.found, BM_CLICK, 0, 0);
  std::printf("clicked\n");
  return 0;
}

int printClipboard() {
  if (!::OpenClipboard(nullptr)) {
    std::fprintf(stderr, "orvalis-window: cannot open the clipboard\n");
    return 1;
  }
  HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
  const auto* text = data ? static_cast<const wchar_t*>(::GlobalLock(data)) : nullptr;
  if (text) {
    std::printf("%s", utf8(text).c_str());
    ::GlobalUnlock(data);
  }
  ::CloseClipboard();
  std::fflush(stdout);
  return text ? 0 : 1;
}

constexpr UINT kCloseNowMessage = WM_APP + 2;
constexpr UINT kClickAnswerMs = 2000;

// Waits up to 30 s for a top-level window of that class and title (any
// title when null).
HWND waitForWindow(const wchar_t* cls, const wchar_t* title) {
  HWND hwnd = nullptr;
  for (int i = 0; i < 300 && !hwnd; ++i) {
    hwnd = ::FindWindowW(cls, title);
    if (!hwnd) ::Sleep(100);
  }
  return hwnd;
}

BOOL CALLBACK printOrvalisWindow(HWND hwnd, LPARAM) {
  wchar_t cls[64];
  if (::GetClassNameW(hwnd, cls, 64) && std::wstring(cls) == L"OrvalisWindow") {
    std::printf("--\n%s\n", textOf(hwnd).c_str());
    ::EnumChildWindows(hwnd, printChild, 0);
  }
  return TRUE;
}

struct Click {
  std::string text;
  HWND found = nullptr;
};

BOOL CALLBACK findClickable(HWND child, LPARAM lp) {
  auto* click = reinterpret_cast<Click*>(lp);
  std::string text = textOf(child);
  std::erase(text, '&');
  if (text == click->text) {
    click->found = child;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK findButtonInWindow(HWND hwnd, LPARAM lp) {
  ::EnumChildWindows(hwnd, findClickable, lp);
  return reinterpret_cast<Click*>(lp)->found == nullptr;
}

int click(const std::string& text) {
  Click c{text};
  for (int i = 0; i < 300 && !c.found; ++i) {
    ::EnumWindows(findButtonInWindow, reinterpret_cast<LPARAM>(&c));
    if (!c.found) ::Sleep(100);
  }
  if (!c.found) {
    std::fprintf(stderr, "orvalis-window: no button \"%s\"\n", text.c_str());
    return 1;
  }
  // Answered before this returns, but for a click that opens a question,
  // which holds the window's thread until it is answered.
  DWORD_PTR answer = 0;
  (void)::SendMessageTimeoutW(c.found, BM_CLICK, 0, 0, SMTO_NORMAL, kClickAnswerMs, &answer);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring verb = argc >= 2 ? argv[1] : L"";
  if (verb == L"click" && argc == 3) return click(utf8(argv[2]));
  if (verb == L"texts") {
    if (!waitForWindow(L"OrvalisWindow", nullptr)) return 1;
    ::EnumWindows(printOrvalisWindow, 0);
    std::fflush(stdout);
    return 0;
  }
  if (verb == L"question") {
    HWND box = waitForWindow(L"#32770", L"Close Orvalis?");
    if (!box) {
      std::fprintf(stderr, "orvalis-window: no question\n");
      return 1;
    }
    std::printf("%s\n", textOf(box).c_str());
    ::EnumChildWindows(box, printChild, 0);
    std::fflush(stdout);
    return 0;
  }
  if (verb == L"clipboard" && argc == 2) return printClipboard();
  if (!(argc == 2 && (verb == L"text" || verb == L"close" || verb == L"close-now" || verb == L"end-session")) &&
      !(argc == 3 && verb == L"text-of") && !(argc == 4 && verb == L"click-in")) {
    std::fprintf(stderr,
                 "usage: orvalis-window text|texts|close|close-now|question|clipboard|end-session|click TEXT|"
                 "text-of TITLE|click-in TITLE TEXT\n");
    return 2;
  }
  const bool other = verb == L"text-of" || verb == L"click-in";
  HWND hwnd = nullptr;
  for (int i = 0; i < 300 && !hwnd; ++i) {
    hwnd = other ? titled(argv[2]) : ::FindWindowW(L"OrvalisWindow", nullptr);
    if (!hwnd) ::Sleep(100);
  }
  if (!hwnd && other) {
    std::fprintf(stderr, "orvalis-window: no window \"%s\"\n", utf8(argv[2]).c_str());
    return 1;
  }
  if (verb == L"click-in") return clickButton(hwnd, argv[3], 300);
  if (!hwnd) {
    std::fprintf(stderr, "orvalis-window: no Orvalis window\n");
    return 1;
  }
  if (verb == L"close") return ::PostMessageW(hwnd, WM_CLOSE, 0, 0) ? 0 : 1;
  if (verb == L"close-now") return ::PostMessageW(hwnd, kCloseNowMessage, 0, 0) ? 0 : 1;
  if (verb == L"end-session") return endSession(hwnd);
  if (verb == L"text-of") {
    std::printf("%s\n", textOf(hwnd).c_str());
    ::EnumChildWindows(hwnd, printChild, 0);
    std::fflush(stdout);
    return 0;
  }
  RECT rc;
  ::GetClientRect(hwnd, &rc);
  std::printf("%s\n", textOf(hwnd).c_str());
  std::printf("client area %ldx%ld, %s\n", rc.right - rc.left, rc.bottom - rc.top,
              (::GetWindowLongW(hwnd, GWL_STYLE) & WS_THICKFRAME) ? "resizable" : "fixed size");
  ::EnumChildWindows(hwnd, printChild, 0);
  std::fflush(stdout);
  return 0;
}
