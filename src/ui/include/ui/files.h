#pragma once
// Serves the embedded page files under "/": the request path is cleaned and
// looked up below the stored folder "static"; a folder serves its
// index.html; anything else is 404. A client that takes gzip gets the
// stored bytes as they are; for any other the file is unpacked on every
// request. Safe from any thread.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

namespace orvalis::ui {

void ServeEmbeddedFile(const httplib::Request& req, httplib::Response& res);

// Whether an Accept-Encoding header value admits gzip.
bool AcceptsGzip(std::string_view acceptEncoding);

// The modification time of every embedded file: when the program started.
std::time_t ProgramStartTime();

// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the locale.
std::string FormatHTTPDate(std::time_t t);
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

}  // namespace orvalis::ui
