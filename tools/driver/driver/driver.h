#pragma once
// For programs that drive a running client program from outside, over its
// loopback page and the stand-in service's control endpoint.

#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "util/json_fields.h"
#include "util/result.h"

namespace orvalis::driver {

struct Options {
  int uiPort = 0;
  int standinPort = 0;
  int clientPid = 0;
  std::map<std::string, int> numbers;  // the program's own, defaults filled in
  std::set<std::string> flags;         // the program's own that were given
};

// "--ui-port N --standin-port N --client-pid N" and the program's own
// options: numbers (name to default) and flags. None when an option is
// unknown or lacks its value, or a number is not positive.
inline std::optional<Options> parseOptions(int argc, char** argv, std::map<std::string, int> numbers,
                                           const std::set<std::string>& knownFlags) {
  Options o;
  o.numbers = std::move(numbers);
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (knownFlags.count(k)) {
      o.flags.insert(k);
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const int v = std::atoi(argv[++i]);
    if (k == "--ui-port") o.uiPort = v;
    else if (k == "--standin-port") o.standinPort = v;
    else if (k == "--client-pid") o.clientPid = v;
    else if (auto it = o.numbers.find(k); it != o.numbers.end()) it->second = v;
    else return std::nullopt;
  }
  if (o.uiPort <= 0 || o.standinPort <= 0 || o.clientPid <= 0) return std::nullopt;
  for (const auto& [name, value] : o.numbers) {
    if (value <= 0) return std::nullopt;
  }
  return o;
}

// Replaces the stand-in's world.
inline Status loadWorld(httplib::Client& standin, const nlohmann::json& world) {
  auto r = standin.Post("/standin/world", world.dump(), "application/json");
  if (!r || r->status != 200) return fail("the stand-in refused the world");
  return {};
}

// Logs in through the client's page; the login must yield a session key.
inline Status logIn(httplib::Client& ui, const std::string& username, const std::string& password) {
  auto r = ui.Post("/login", httplib::Params{{"password", password}, {"username", username}});
  if (!r || r->status != 200) return fail("POST /login failed");
  const auto key = readField<std::int64_t>(nlohmann::json::parse(r->body, nullptr, false), "session_key");
  if (!key || key->value_or(0) == 0) {
    return fail("login refused: " + r->body);
  }
  return {};
}

}  // namespace orvalis::driver
