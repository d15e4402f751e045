#include "ui/status_routes.h"

#include <cstdio>
#include <mutex>

#include "platform/log.h"
#include "platform/udp_owner.h"
#include "ui/service_state.h"

namespace orvalis::ui {
namespace {

// From this version on the game looks for LAN games another way than UDP
// port 6112, so it never sees these adverts.
constexpr std::int32_t kFirstVersionWithoutLanPort = 30;

// The last reading of the socket table and when it was made.
struct LanScreenCache {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> readAt;
  LanScreen value;
};

LanScreenCache& lanCache() {
  static auto* cache = new LanScreenCache();
  return *cache;
}

std::optional<std::int64_t> epochMs(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Json orNull(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

const char* stateName(ConnectionStatus::State s) {
  switch (s) {
    case ConnectionStatus::State::kWaitingForJoin: return "waiting";
    case ConnectionStatus::State::kLobby: return "lobby";
    case ConnectionStatus::State::kGame: return "game";
    case ConnectionStatus::State::kReconnecting: return "reconnecting";
    case ConnectionStatus::State::kEnded: return "ended";
  }
  return "";
}

std::string rttText(std::chrono::microseconds rtt) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(rtt.count()) / 1000.0);
  return buf;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

LanScreen lanScreen() {
  LanScreenCache& cache = lanCache();
  // Held across the read, so that callers arriving together read it once.
  std::lock_guard lock(cache.mu);
  const auto now = std::chrono::steady_clock::now();
  if (cache.readAt && now - *cache.readAt < kLanScreenEvery) return cache.value;
  LanScreen lan;
  auto owner = net::FindUdpPortOwner(kLanScreenPort);
  if (!owner) {
    lan.error = owner.error();
  } else if (owner->has_value()) {
    lan.listening = true;
    lan.program = (*owner)->program;
  }
  cache.readAt = now;
  cache.value = lan;
  return lan;
}

StatusReport collectStatus(Session& session) {
  StatusReport report;
  report.lan = lanScreen();
  std::shared_ptr<Host> host;
  {
    std::lock_guard lock(session.mu);
    host = session.host;
  }
  if (host) report.advertised = host->Advertising();
  report.connections = ConnectionStatuses();
  return report;
}

std::string gameVersionText(std::int32_t version) { return "1." + std::to_string(version); }

std::string versionNote(std::int32_t version) {
  if (version < kFirstVersionWithoutLanPort) return {};
  return "Warcraft III " + gameVersionText(version) +
         " will not list these games: from 1.30 on the game looks for LAN games another way.";
}

std::string lanScreenText(const LanScreen& lan) {
  if (!lan.error.empty()) return "Cannot tell whether Warcraft III is on the Local Area Network screen: " + lan.error;
  if (!lan.listening) return kNotOnLanScreen;
  std::string text = kOnLanScreen;
  if (!lan.program.empty()) text += " (" + lan.program + ")";
  return text;
}

std::string connectionStateText(const ConnectionStatus& c) {
  switch (c.state) {
    case ConnectionStatus::State::kWaitingForJoin: return "waiting for the join request";
    case ConnectionStatus::State::kLobby: return "in the lobby";
    case ConnectionStatus::State::kGame: return "in the game";
    case ConnectionStatus::State::kReconnecting:
      return "reconnecting, attempt " + std::to_string(c.attempt) + " since " + log::LocalClockTime(c.since);
    case ConnectionStatus::State::kEnded:
      return "ended at " + log::LocalClockTime(c.since) + ": " + c.reason;
  }
  return "";
}

Json statusJSON(const StatusReport& report) {
  Json j = Json::object();
  Json lan = {{"listening", report.lan.listening},
              {"program", report.lan.program},
              {"message", lanScreenText(report.lan)}};
  j["lan_screen"] = lan;
  if (const auto& a = report.advertised) {
    j["advertised"] = {
        {"games", a->games},
        {"picked", a->picked ? Json(*a->picked) : Json(nullptr)},
        {"broadcast", a->broadcast},
        {"targets", a->targets},
        {"last_sent", a->lastSent ? orNull(epochMs(*a->lastSent)) : Json(nullptr)},
        {"join_port", a->joinPort},
        {"version", a->version},
        {"version_text", gameVersionText(a->version)},
        {"version_note", versionNote(a->version)},
    };
  } else {
    j["advertised"] = nullptr;
  }
  Json list = Json::array();
  for (const ConnectionStatus& c : report.connections) {
    list.push_back({
        {"game", c.game},
        {"host", c.host},
        {"state", stateName(c.state)},
        {"protected", c.isProtected},
        {"kept", c.kept},
        {"reconnects", c.reconnects},
        {"rtt_ms", c.rtt ? Json(static_cast<double>(c.rtt->count()) / 1000.0) : Json(nullptr)},
        {"attempt", c.attempt},
        {"since", orNull(epochMs(c.since))},
        {"reason", c.reason},
        {"state_text", connectionStateText(c)},
    });
  }
  j["connections"] = list;
  j["service"] = ServiceStatusJSON();
  return j;
}

std::vector<std::string> statusLines(const StatusReport& report) {
  std::vector<std::string> lines{"LAN screen: " + lanScreenText(report.lan)};
  if (const auto& a = report.advertised) {
    std::string line = a->picked ? "Advertised: " + *a->picked : "Advertised: " + plural(a->games, "game", "games");
    line += " to " + plural(a->targets, "address", "addresses");
    line += a->broadcast ? " (broadcast on)" : " (broadcast off)";
    line += a->lastSent ? ", last at " + log::LocalClockTime(*a->lastSent) : ", none sent yet";
    line += ", join port " + std::to_string(a->joinPort) + ", version " + gameVersionText(a->version);
    lines.push_back(line);
    if (std::string note = versionNote(a->version); !note.empty()) lines.push_back(note);
  }
  for (const ConnectionStatus& c : report.connections) {
    std::string line = c.game.empty() ? std::string("A join") : c.game + " (" + c.host + ")";
    line += ": " + connectionStateText(c);
    if (c.state != ConnectionStatus::State::kWaitingForJoin) {
      line += c.isProtected ? ", protected" : ", unprotected";
      line += ", " + std::to_string(c.kept) + " kept, " + plural(c.reconnects, "reconnect", "reconnects");
      if (c.rtt) line += ", RTT " + rttText(*c.rtt);
    }
    lines.push_back(line);
  }
  return lines;
}

void registerStatusRoute(LocalServer& server, const std::shared_ptr<Session>& session) {
  server.Handle("/status", [session](const httplib::Request&, httplib::Response& res) {
    RespondJSON(res, statusJSON(collectStatus(*session)));
  });
}

}  // namespace orvalis::ui
