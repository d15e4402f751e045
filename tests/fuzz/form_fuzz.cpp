// The loopback server's form bodies. ParseForm never throws on any bytes;
// each key maps to the value of its first pair that decodes (a pair with a
// broken escape is skipped); FormValue of a form POST gives that value and
// of anything else nothing; encoding the decoded pairs again and parsing
// that gives the same fields.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>

#include "fuzz_check.h"
#include "ui/server.h"

namespace {

using Fields = std::map<std::string, std::string, std::less<>>;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (s.size() - i >= 3 && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string encode(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kDigits[u >> 4];
      out += kDigits[u & 15];
    }
  }
  return out;
}

Fields parse(std::string_view body) {
  Fields out;
  bool threw = false;
  try {
    out = orvalis::ui::ParseForm(body);
  } catch (...) {
    threw = true;
  }
  FUZZ_CHECK(!threw);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const Fields got = parse(body);

  Fields want;
  std::string_view rest = body;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (key && value) want.emplace(std::move(*key), std::move(*value));
  }
  FUZZ_CHECK(got == want);

  httplib::Request post;
  post.method = "POST";
  post.headers.emplace("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  post.body = body;
  httplib::Request get = post;
  get.method = "GET";
  int asked = 0;
  for (const auto& [key, value] : got) {
    if (++asked > 8) break;  // each FormValue parses the whole body again
    FUZZ_CHECK(orvalis::ui::FormValue(post, key) == value);
    FUZZ_CHECK(orvalis::ui::FormValue(get, key).empty());
  }
  const std::string absent = "\x01" + body;
  if (!got.contains(absent)) FUZZ_CHECK(orvalis::ui::FormValue(post, absent).empty());

  std::string again;
  for (const auto& [key, value] : got) {
    if (!again.empty()) again += '&';
    again += encode(key) + "=" + encode(value);
  }
  FUZZ_CHECK(parse(again) == got);
  return 0;
}
