#pragma once
// The few calls that the loopback server makes on the descriptors its HTTP
// library opens, the same on every system. Failures leave an errno value
// (Winsock's codes are mapped onto the same values), so one list of accept
// errors serves everywhere.
//
// Threads: any; each call is about one descriptor.

#include <chrono>
#include <cstddef>
#include <string>

namespace orvalis::net {

// accept(2) on a listening descriptor: the new connection (not inherited by
// child processes), or -1 with errno set.
int AcceptOn(int listener);
// Waits up to limit until fd can be read (or written), has hung up or has
// failed: true then; false on timeout or when the wait itself fails.
bool WaitReady(int fd, bool forWrite, std::chrono::milliseconds limit);
// One recv/send; interrupted calls are retried, and a send to a closed peer
// fails instead of raising a signal. The count, 0 at the end, -1 on failure.
long long ReceiveSome(int fd, char* buf, std::size_t n);
long long SendSome(int fd, const char* buf, std::size_t n);
// Copies what has arrived on fd, up to n bytes, without taking it and
// without waiting: the count, 0 when nothing is there, -1 on failure.
long long PeekArrived(int fd, char* buf, std::size_t n);
// Shuts a connection down both ways. On a listener, every AcceptOn on it,
// waiting or later, fails (EINVAL) until it is closed.
void ShutdownBoth(int fd);
// Sets how many connections may wait for their accept on a listener.
void SetBacklog(int listener, int backlog);
// Ends the sending side only: the peer reads the end after what was sent.
void ShutdownWrite(int fd);
void CloseSocket(int fd);
void SetNoDelay(int fd);
// The peer's (or the local) IPv4 address and port; false for anything else.
bool SocketName(int fd, bool peer, std::string& ip, int& port);

}  // namespace orvalis::net
