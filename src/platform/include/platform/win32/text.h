#pragma once
// Texts between Windows and the rest of the program: UTF-16 to UTF-8 and
// back, and system error codes as the error texts the log shows.

#include <string>
#include <string_view>

namespace orvalis::win32 {

[[nodiscard]] std::string Utf8(std::wstring_view wide);
[[nodiscard]] std::wstring Wide(std::string_view utf8);

// The usual failures read as they do on the other systems ("Connection
// refused"), so log lines and replies look alike everywhere; any other code
// reads as the system's own message.
[[nodiscard]] std::string ErrorText(unsigned long code);

}  // namespace orvalis::win32
