/*
 * Turns SIGINT and SIGTERM into a byte on a pipe, so that ordinary code can wait for a quit
 * request on a descriptor; QuitFd gives the read end, which is -1 until InstallQuitHandlers has
 * made the pipe.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace orvalis::signals {
namespace {

int pipeFds[2] = {-1, -1};

void onQuitSignal(int) {
  // The write may change errno, which the interrupted code could be about to read.
  int saved = errno;
  char b = 'q';
  // Non-blocking: a full pipe already says "quit".
  [[maybe_unused]] auto n = ::write(pipeFds[1], &b, 1);
  errno = saved;
}

}  // namespace

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

Status InstallQuitHandlers() {
  if (pipeFds[0] >= 0) return {};
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      return fail(std::string("sigaction: ") + std::strerror(errno));
    }
  }
  return {};
}

int QuitFd() { return pipeFds[0]; }

}  // namespace orvalis::signals
