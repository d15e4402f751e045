#include "app/launch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/connection.h"
#include "host/host.h"
#include "platform/log.h"
#include "platform/tasks.h"
#include "window/window.h"
#include "ui/desktop_routes.h"
#include "ui/diagnostics.h"
#include "ui/page_address.h"
#include "ui/routes.h"
#include "ui/server.h"
#include "ui/session.h"
#include "ui/session_routes.h"
#include "ui/status_routes.h"

namespace orvalis::ui {
namespace {

using namespace std::chrono_literals;

// The orderly stop after the close gets this long; then the program ends
// anyway, so that a close never waits on a stuck service request or on a
// peer that stopped reading.
constexpr auto kStopGrace = 2000ms;

// Withdraws every game and stops what runs, for at most kStopGrace.
void stopAll(const std::shared_ptr<Session>& session, LocalServer* server) {
  std::vector<std::shared_ptr<Host>> hosts;
  {
    std::lock_guard lock(session->mu);
    if (session->host) session->host->SetGames({});
    hosts = session->hosts;
  }
  // Every Host closes its Connections (the game hosts hear the player
  // leave), its sockets and its poller; then the server stops. On a task of
  // its own so that the grace holds whatever the stop runs into; leaked,
  // like the server, in case it overruns while the process ends.
  auto* stopping = new tasks::TaskGroup();
  const bool started = stopping->Start("stop", [hosts = std::move(hosts), server](std::stop_token) {
    for (const auto& host : hosts) host->Close();
    for (const auto& host : hosts) host->Wait();
    server->Stop();
  });
  if (started && !stopping->WaitFor(kStopGrace)) {
    log::Printf("[ui] still stopping after %lld ms; ending now",
                static_cast<long long>(std::chrono::milliseconds(kStopGrace).count()));
  }
}

}  // namespace

Status launchUI() {
  auto session = std::make_shared<Session>();
  session->desktop.open = [](const std::string& uri) { return window::OpenExternal(uri); };
  session->desktop.present = [] { window::Present(); };
  // What the page's version check found, for a window without the page.
  auto newVersion = std::make_shared<std::atomic<bool>>(false);
  session->desktop.versionChecked = [newVersion](bool upToDate) { newVersion->store(!upToDate); };
  session->desktop.close = [](bool ask) { window::Close(ask); };
  // A second Orvalis of this user still starts; its page and window tell
  // the player about the first.
  auto instances = std::make_shared<Instances>();
  if (!instances->HoldFirst()) log::Line("[ui] another Orvalis of this user is running");

  // Leaked on purpose: background handlers may still run while the process
  // ends, so the server is never torn down.
  auto* server = new LocalServer();
  if (auto opened = server->Open(); !opened) {
    log::Printf("error starting local webserver: %s", opened.error().c_str());
    std::_Exit(1);
  }
  auto key = NewPageKey();
  if (!key) {
    log::Printf("error drawing the page key: %s", key.error().c_str());
    std::_Exit(1);
  }
  server->SetKey(*key);
  registerRoutes(*server, session, DefaultServiceURLs());
  registerSessionRoutes(*server, session, instances);

  const std::string url = "http://" + server->Address();
  const std::string page = PageAddress(url, *key);
  log::Printf("[ui] starting local webserver at %s", url.c_str());
  // Without the file the window still has the page; only scripts lose it.
  if (auto written = WritePageAddress(page); !written) {
    log::Printf("[ui] warning: cannot write the page address: %s", written.error().c_str());
  }
  server->Start([](const std::string& why) {
    log::Printf("[ui] error: %s", why.c_str());
    RemovePageAddress();
    std::_Exit(1);
  });

  window::WindowSettings settings;
  settings.title = "Orvalis";
  settings.url = page;
  settings.width = 800;
  settings.height = 600;
  settings.resizable = true;
  settings.debug = true;
  settings.newVersion = [newVersion] { return newVersion->load(); };
  settings.openDownload = [session, page = DownloadPage(DefaultServiceURLs())] { return session->desktop.open(page); };
  // A window without the page (Windows) shows what the page would.
  settings.statusLines = [session] {
    std::shared_ptr<const LoginResult> login;
    std::shared_ptr<Host> host;
    {
      std::lock_guard lock(session->mu);
      login = session->loginResult;
      host = session->host;
    }
    const RelayTotals totals = Totals();
    std::vector<std::string> lines{
        login ? "Logged in as: " + login->Name : std::string("Not logged in"),
        "Games advertised: " + std::to_string(host ? host->AdvertisedCount() : 0),
        "Games relayed: " + std::to_string(totals.relayed),
        "Reconnects: " + std::to_string(totals.reconnects),
    };
    // Called from the window's procedure, where nothing may be thrown.
    try {
      for (std::string& line : statusLines(collectStatus(*session))) lines.push_back(std::move(line));
    } catch (const std::exception& e) {
      lines.push_back(std::string("Status unavailable: ") + e.what());
    }
    return lines;
  };
  settings.rttLines = [] {
    std::vector<window::RttLine> graphs;
    const auto now = std::chrono::system_clock::now();
    const auto start = now - kRttHistoryWindow;
    const auto x = [&](std::chrono::system_clock::time_point t) {
      const double f = std::chrono::duration<double>(t - start) / std::chrono::duration<double>(kRttHistoryWindow);
      return static_cast<float>(std::clamp(f, 0.0, 1.0));
    };
    try {
      for (const ConnectionStatus& c : ConnectionStatuses()) {
        if (c.state == ConnectionStatus::State::kWaitingForJoin || c.history.samples.empty()) continue;
        window::RttLine line;
        for (const RttSample& p : c.history.samples) {
          const float ms = p.rtt ? static_cast<float>(p.rtt->count()) / 1000.0f : -1.0f;
          line.top = std::max(line.top, ms * 1.1f);
          line.points.emplace_back(x(p.at), ms);
        }
        for (const ReconnectSpan& r : c.history.spans) {
          line.lost.emplace_back(x(r.from), x(r.to.value_or(now)));
          if (r.resumed) line.reconnects.push_back(x(*r.to));
        }
        graphs.push_back(std::move(line));
      }
    } catch (const std::exception&) {
      graphs.clear();  // called from the window's procedure, where nothing may be thrown
    }
    return graphs;
  };
  // Once: after the window has closed, or earlier while Windows ends the
  // session, after which the program may end at any moment.
  auto stop = [session, server, instances, once = std::make_shared<std::once_flag>()] {
    std::call_once(*once, [&] {
      stopAll(session, server);
      RemovePageAddress();
      instances->Remove();
    });
  };
  settings.onSessionEnd = stop;
  settings.logFolder = LogFolder();
  settings.diagnostics = [session] { return DiagnosticsReport(*session, DefaultServiceURLs()); };
  settings.closeWarning = [] { return CloseWarning(ConnectionStatuses()); };
  settings.otherInstance = [instances] {
    auto other = instances->Other();
    return other ? RunningNotice(*other) : std::string();
  };
  settings.showOther = [instances] { return instances->ShowOther(); };
  if (auto shown = window::RunWindow(settings); !shown) {
    log::Printf("[ui] error: %s", shown.error().c_str());
    RemovePageAddress();
    std::_Exit(1);
  }

  stop();
  return {};
}

}  // namespace orvalis::ui
