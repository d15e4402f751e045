// orvalis-window: Orvalis's window seen from outside, for the tests that run
// the Windows program under Wine.
//   orvalis-window text    prints the window's title, then every text that
//                          the window shows, one a line
//   orvalis-window close   asks the window to close (WM_CLOSE), as the
//                          user's click on its close box does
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
  std::printf("%s\n", textOf(child).c_str());
  return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring verb = argc == 2 ? argv[1] : L"";
  if (verb != L"text" && verb != L"close") {
    std::fprintf(stderr, "usage: orvalis-window text|close\n");
    return 2;
  }
  HWND hwnd = nullptr;
  for (int i = 0; i < 300 && !hwnd; ++i) {
    hwnd = ::FindWindowW(L"OrvalisWindow", nullptr);
    if (!hwnd) ::Sleep(100);
  }
  if (!hwnd) {
    std::fprintf(stderr, "orvalis-window: no Orvalis window\n");
    return 1;
  }
  if (verb == L"close") return ::PostMessageW(hwnd, WM_CLOSE, 0, 0) ? 0 : 1;
  RECT rc;
  ::GetClientRect(hwnd, &rc);
  std::printf("%s\n", textOf(hwnd).c_str());
  std::printf("client area %ldx%ld, %s\n", rc.right - rc.left, rc.bottom - rc.top,
              (::GetWindowLongW(hwnd, GWL_STYLE) & WS_THICKFRAME) ? "resizable" : "fixed size");
  ::EnumChildWindows(hwnd, printChild, 0);
  std::fflush(stdout);
  return 0;
}
