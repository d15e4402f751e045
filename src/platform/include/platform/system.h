#pragma once
// What the program runs on, in words, for the log's start line and the
// diagnostics report: "Debian 12.8 (Linux 6.1.0-28-amd64 x86_64)",
// "Windows 10.0.19045", "Windows 10.0.19045 (Wine 8.0)".

#include <string>

namespace orvalis::platform {

[[nodiscard]] std::string SystemText();

}  // namespace orvalis::platform
