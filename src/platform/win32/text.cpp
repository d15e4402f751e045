/*
 * Converts between UTF-8 and the UTF-16 of the Windows API, and turns Windows and Winsock error
 * codes into text. Both conversions call the API twice, first for the length and then to fill a
 * string of that size; a failed first call gives an empty string. ErrorText uses fixed wording for
 * common codes and asks the system for the others, passing its answer through Utf8.
 */
#include "platform/win32/text.h"

#include <winsock2.h>
#include <windows.h>

namespace orvalis::win32 {

std::string Utf8(std::wstring_view wide) {
  // The API rejects a length of 0, so empty input is answered here.
  if (wide.empty()) return {};
  // With an explicit length no zero byte is expected or counted: a lone "é" gives n = 2.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, nullptr);
  }
  return out;
}

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

std::string ErrorText(unsigned long code) {
  switch (code) {
    case WSAECONNREFUSED:
      return "Connection refused";
    case WSAECONNRESET:
      return "Connection reset by peer";
    case WSAECONNABORTED:
      return "Software caused connection abort";
    case WSAETIMEDOUT:
      return "Connection timed out";
    case WSAENETUNREACH:
      return "Network is unreachable";
    case WSAEHOSTUNREACH:
      return "No route to host";
    case WSAEADDRINUSE:
      return "Address already in use";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address";
    case WSAENOTCONN:
    case WSAESHUTDOWN:
      return "Transport endpoint is not connected";
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "No such file or directory";
    case ERROR_ACCESS_DENIED:
      return "Permission denied";
    default:
      break;
  }
  wchar_t* msg = nullptr;
  // The system allocates the message, so it must be released with LocalFree. Inserts are ignored
  // because no arguments are passed for them.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text;
  if (n > 0 && msg) {
    text = Utf8(std::wstring_view(msg, n));
    // System messages end in a full stop and a line break: "The handle is invalid.\r\n" loses
    // both, so the text can sit inside a longer message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (msg) ::LocalFree(msg);
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace orvalis::win32
