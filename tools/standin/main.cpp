// orvalis-standin: the stand-in for the online service on this machine.
//   orvalis-standin [--port N] [--world FILE] [--tls-cert FILE --tls-key FILE]
//                   [--validators none|etag|last-modified|both]
// Prints "listening on 127.0.0.1:PORT" as its first line on stdout.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "cli/cli.h"
#include "server.h"

namespace {

constexpr int kDefaultPort = 8471;

int usage(const char* why) {
  if (why) std::cerr << "orvalis-standin: " << why << "\n";
  std::cerr << "usage: orvalis-standin [--port N] [--world FILE] [--tls-cert FILE --tls-key FILE]\n"
               "                       [--validators none|etag|last-modified|both]\n"
               "  --port N          port on 127.0.0.1 (default 8471; 0 picks a free one)\n"
               "  --world FILE      world file (default " ORVALIS_STANDIN_DEFAULT_WORLD ")\n"
               "  --tls-cert FILE   serve HTTPS with this PEM certificate (chain)...\n"
               "  --tls-key FILE    ...and this PEM private key\n"
               "  --validators V    validators the list endpoints send (default none)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = kDefaultPort;
  std::string worldPath = ORVALIS_STANDIN_DEFAULT_WORLD;
  orvalis::standin::TlsFiles tls;
  auto validators = orvalis::standin::Validators::kNone;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(nullptr);
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    if (arg == "--port") {
      const auto v = orvalis::cli::parseNumber(argv[++i], 0, 65535);
      if (!v) return usage("bad port");
      port = static_cast<int>(*v);
    } else if (arg == "--world") {
      worldPath = argv[++i];
    } else if (arg == "--tls-cert") {
      tls.certFile = argv[++i];
    } else if (arg == "--tls-key") {
      tls.keyFile = argv[++i];
    } else if (arg == "--validators") {
      const auto v = orvalis::standin::ParseValidators(argv[++i]);
      if (!v) return usage("bad --validators");
      validators = *v;
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }

  if (tls.certFile.empty() != tls.keyFile.empty()) return usage("--tls-cert and --tls-key go together");

  orvalis::standin::World world;
  try {
    world = orvalis::standin::LoadWorldFile(worldPath);
  } catch (const std::exception& e) {
    std::cerr << "orvalis-standin: " << e.what() << "\n";
    return 1;
  }

  // Block the stop signals in every thread; the main thread waits for them.
  const sigset_t stopSignals = orvalis::cli::blockStopSignals();

  std::unique_ptr<orvalis::standin::Server> server =
      tls.certFile.empty() ? std::make_unique<orvalis::standin::Server>(std::move(world))
                           : std::make_unique<orvalis::standin::Server>(std::move(world), tls);
  server->SetValidators(validators);
  if (auto started = server->Start(port); !started) {
    std::cerr << "orvalis-standin: " << started.error() << "\n";
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", server->port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server->Stop();
  return 0;
}
