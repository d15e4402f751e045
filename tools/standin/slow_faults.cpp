#include "slow_faults.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvalis::standin {
namespace {

using namespace std::chrono_literals;

// How often a stalled request looks whether its fault is still set.
constexpr auto kStallCheck = 200ms;
constexpr auto kDripPause = 1s;
// Announced by drip and reset; far more than ever gets sent.
constexpr std::size_t kAnnouncedLength = 1 << 20;
constexpr std::size_t kHugePiece = 64 << 10;
constexpr std::size_t kResetAfter = 32 << 10;

int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The descriptor of this server's connection to the given client port: the
// library does not hand it out.
int findSocket(int serverPort, int clientPort) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (portOf(local) == serverPort && portOf(peer) == clientPort) {
      found = fd;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

bool IsSlowFault(const std::string& mode) {
  return mode == "stall" || mode == "drip" || mode == "huge" || mode == "reset";
}

bool ApplySlowFault(const std::string& mode, const httplib::Request& req, httplib::Response& res,
                    int serverPort, const FaultHold& hold) {
  if (mode == "stall") {
    while (hold(kStallCheck)) {
    }
    return false;
  }
  if (mode == "drip") {
    res.set_content_provider(kAnnouncedLength, "text/plain",
                             [hold](std::size_t, std::size_t, httplib::DataSink& sink) {
                               return sink.write(" ", 1) && hold(kDripPause);
                             });
    return true;
  }
  if (mode == "huge") {
    res.set_chunked_content_provider("text/plain", [hold](std::size_t, httplib::DataSink& sink) {
      static const std::string piece(kHugePiece, '0');
      return hold(0ms) && sink.write(piece.data(), piece.size());
    });
    return true;
  }
  // reset
  const int clientPort = req.remote_port;
  res.set_content_provider(
      kAnnouncedLength, "text/plain",
      [serverPort, clientPort](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset < kResetAfter) {
          static const std::string part(kResetAfter, '0');
          return sink.write(part.data(), part.size());
        }
        // Closing with a zero linger resets the connection. The library still
        // owns the descriptor and shuts it down first (a FIN), so it gets a
        // fresh unconnected socket in its place to close later.
        if (const int fd = findSocket(serverPort, clientPort); fd >= 0) {
          const linger l{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          const int spare = ::socket(AF_INET, SOCK_STREAM, 0);
          if (spare >= 0) {
            ::dup2(spare, fd);
            ::close(spare);
          }
        }
        return false;
      });
  return true;
}

}  // namespace orvalis::standin
