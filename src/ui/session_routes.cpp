#include "ui/session_routes.h"

#include <algorithm>
#include <charconv>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/instance.h"
#include "platform/log.h"
#include "platform/process.h"
#include "ui/page_address.h"
#include "util/text.h"

namespace orvalis::ui {
namespace {

using namespace std::chrono_literals;

// The other Orvalis answers on loopback at once, or not at all: the page
// waits for this at load.
constexpr auto kPeerConnectLimit = 1s;
constexpr auto kPeerReplyLimit = 2s;

constexpr const char* kFirstFile = "first.pid";

std::optional<std::string> firstFile() {
  auto dir = folders::UserRuntimeDir();
  if (!dir) return std::nullopt;
  return files::Join(*dir, kFirstFile);
}

std::int64_t epochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The holder's page address, from its process id in "first.pid".
Result<PeerAddress> holderAddress() {
  auto first = firstFile();
  if (!first) return fail("no folder for the instance marker");
  auto pidText = files::ReadAll(*first);
  if (!pidText) return fail(pidText.error());
  int pid = 0;
  const std::string text(trimSpace(*pidText));
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return fail("no process id in " + *first);
  if (pid == process::Id()) return fail("the marker's file names this process");
  auto dir = folders::UserRuntimeDir();
  const std::string path = files::Join(*dir, "page-" + std::to_string(pid) + ".url");
  auto page = files::ReadAll(path);
  if (!page) return fail(page.error());
  auto address = ParsePageAddress(*page);
  if (!address) return fail("no page address in " + path);
  return *address;
}

// A POST to one of the holder's routes; its JSON reply.
Result<Json> askHolder(const std::string& route) {
  auto address = holderAddress();
  if (!address) return fail(address.error());
  httplib::Client client("127.0.0.1", address->port);
  client.set_connection_timeout(kPeerConnectLimit);
  client.set_read_timeout(kPeerReplyLimit);
  client.set_write_timeout(kPeerReplyLimit);
  auto res = client.Post(route, httplib::Headers{{kKeyHeader, address->key}}, "", "application/x-www-form-urlencoded");
  if (!res) return fail("the running Orvalis does not answer: " + httplib::to_string(res.error()));
  if (res->status != 200) return fail("the running Orvalis answered " + std::to_string(res->status));
  try {
    Json reply = Json::parse(res->body);
    if (!reply.is_object()) return fail("the running Orvalis answered no JSON object");
    return reply;
  } catch (const Json::exception& e) {
    return fail(std::string("the running Orvalis answered no JSON: ") + e.what());
  }
}

}  // namespace

std::optional<PeerAddress> ParsePageAddress(const std::string& text) {
  constexpr std::string_view kStart = "http://127.0.0.1:";
  constexpr std::string_view kKey = "/#key=";
  const std::string line(trimSpace(text));
  if (line.rfind(kStart, 0) != 0) return std::nullopt;
  const char* at = line.data() + kStart.size();
  const char* end = line.data() + line.size();
  unsigned port = 0;
  auto [afterPort, ec] = std::from_chars(at, end, port);
  if (ec != std::errc() || port == 0 || port > 65535) return std::nullopt;
  std::string_view rest(afterPort, static_cast<std::size_t>(end - afterPort));
  if (rest.rfind(kKey, 0) != 0) return std::nullopt;
  std::string key(rest.substr(kKey.size()));
  if (key.empty() || key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
  return PeerAddress{static_cast<std::uint16_t>(port), std::move(key)};
}

std::string RunningNotice(const OtherInstance& other) {
  std::string text = "Orvalis is already running";
  if (other.started) {
    text += " (since " + log::LocalClockTime(*other.started);
    text += other.loggedIn ? ", logged in as " + other.name + ")" : ", not logged in)";
  }
  return text + ". Running it twice shows every game twice in Warcraft III.";
}

std::string CloseWarning(const std::vector<ConnectionStatus>& connections) {
  std::vector<std::string> games;
  bool joining = false;
  for (const ConnectionStatus& c : connections) {
    if (c.state == ConnectionStatus::State::kEnded) continue;
    if (c.game.empty()) {
      joining = true;
      continue;
    }
    const std::string quoted = "\u201c" + c.game + "\u201d";
    if (std::find(games.begin(), games.end(), quoted) == games.end()) games.push_back(quoted);
  }
  if (joining) games.emplace_back("a game you are joining");
  if (games.empty()) return {};
  std::string list = games.front();
  for (std::size_t i = 1; i < games.size(); ++i) list += (i + 1 == games.size() ? " and " : ", ") + games[i];
  return "Orvalis is relaying " + list + ". Closing Orvalis now drops you from " +
         (games.size() == 1 ? "this game." : "these games.");
}

Instances::Instances() : started_(std::chrono::system_clock::now()) {}

bool Instances::HoldFirst() {
  auto held = instance::HoldFirst();
  std::lock_guard lock(mu_);
  if (!held) {
    // Without a marker nobody can tell two apart: this one runs as the first.
    if (!warned_) log::Printf("[ui] warning: %s", held.error().c_str());
    warned_ = true;
    return true;
  }
  if (!*held) return false;
  if (!wrote_) {
    // Before the page-address file, which makes the folder too.
    auto path = firstFile();
    Status done = path ? files::MakeFolders(files::Parent(*path)) : Status(fail("no folder for the instance marker"));
    if (done) done = files::ReplacePrivately(*path, std::to_string(process::Id()) + "\n");
    if (!done) log::Printf("[ui] warning: %s", done.error().c_str());
    wrote_ = true;
  }
  return true;
}

std::optional<OtherInstance> Instances::Other() {
  if (HoldFirst()) return std::nullopt;
  OtherInstance other;
  auto reply = askHolder("/session");
  if (!reply) {
    log::Printf("[ui] another Orvalis runs: %s", reply.error().c_str());
    return other;
  }
  if (auto it = reply->find("started"); it != reply->end() && it->is_number_integer()) {
    other.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(it->get<std::int64_t>()));
  }
  if (auto it = reply->find("logged_in"); it != reply->end() && it->is_boolean()) other.loggedIn = it->get<bool>();
  if (auto it = reply->find("name"); it != reply->end() && it->is_string()) other.name = it->get<std::string>();
  return other;
}

Status Instances::ShowOther() {
  if (HoldFirst()) return fail("no other Orvalis runs");
  auto reply = askHolder("/present");
  if (!reply) return fail(reply.error());
  if (auto it = reply->find("error"); it != reply->end() && it->is_string()) return fail(it->get<std::string>());
  log::Line("[ui] asked the running Orvalis to come to the front");
  return {};
}

void Instances::Remove() {
  std::lock_guard lock(mu_);
  if (!wrote_) return;
  if (auto path = firstFile()) {
    if (auto removed = files::Remove(*path); !removed) log::Printf("[ui] warning: %s", removed.error().c_str());
  }
  wrote_ = false;
}

void registerSessionRoutes(LocalServer& server, const std::shared_ptr<Session>& session,
                           const std::shared_ptr<Instances>& instances) {
  server.Handle("/session", [session, instances](const httplib::Request&, httplib::Response& res) {
    std::shared_ptr<const LoginResult> login;
    {
      std::lock_guard lock(session->mu);
      login = session->loginResult;
    }
    // A page asks at every load: a reload or a second tab shows in the log.
    if (login) log::Printf("[ui] asked for the session: logged in as %s", login->Name.c_str());
    else log::Line("[ui] asked for the session: not logged in");
    Json reply = Json::object();
    reply["logged_in"] = login != nullptr;
    reply["name"] = login ? login->Name : std::string();
    reply["started"] = epochMs(instances->Started());
    if (auto other = instances->Other()) {
      reply["other"] = {
          {"started", other->started ? Json(epochMs(*other->started)) : Json(nullptr)},
          {"logged_in", other->loggedIn},
          {"name", other->name},
          {"notice", RunningNotice(*other)},
      };
    } else {
      reply["other"] = nullptr;
    }
    RespondJSON(res, reply);
  });

  server.Handle("/present", [session](const httplib::Request&, httplib::Response& res) {
    if (!session->desktop.present) {
      RespondJSON(res, ErrorResponse{"no window to bring to the front"});
      return;
    }
    log::Line("[ui] another Orvalis asked for this window: bringing it to the front");
    session->desktop.present();
    RespondJSON(res, SuccessResponse{true});
  });

  server.Handle("/show-running", [instances](const httplib::Request&, httplib::Response& res) {
    if (Status shown = instances->ShowOther(); !shown) {
      RespondJSON(res, ErrorResponse{"Cannot show the running Orvalis: " + shown.error() + "."});
      return;
    }
    RespondJSON(res, SuccessResponse{true});
  });

  server.Handle("/close", [session](const httplib::Request&, httplib::Response& res) {
    if (!session->desktop.close) {
      RespondJSON(res, ErrorResponse{"no window to close"});
      return;
    }
    log::Line("[ui] the page asked to close this Orvalis");
    // The reply first: the close may end the process soon after.
    RespondJSON(res, SuccessResponse{true});
    session->desktop.close(true);
  });
}

}  // namespace orvalis::ui
