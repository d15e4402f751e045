#include "weather/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvalis::weather {
namespace {

using namespace std::chrono_literals;
using Clk = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// A rate-limited writer sends at most this much at once, so a limit
// spreads a big read over time instead of sending it as one lump.
constexpr std::size_t kRatePiece = 512;
// How often a writer blocked by a peer that does not read looks whether
// its link has ended.
constexpr int kSendPollMs = 100;
// What a direction holds before its reader stops reading, as a path's
// buffers fill: a receiver that stops reading holds its sender back.
constexpr std::size_t kMaxHeld = 1024 * 1024;

void setResetOnClose(int fd) {
  const linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Closes a just-accepted connection with a reset, as a refusing host does.
void refuse(int fd) {
  setResetOnClose(fd);
  ::close(fd);
}

int dialLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Chunk {
  enum class Kind { kData, kEnd, kReset };
  Kind kind = Kind::kData;
  Clk::time_point due;
  Bytes data;
};

// Where a direction's delivered bytes stand in the game's framing: a reset
// in the middle of a packet needs to know where packets begin.
struct Framing {
  std::size_t pos = 0;  // bytes of the current packet delivered
  std::size_t len = 0;  // its length, once its header is through
  std::uint8_t head[4] = {};

  void advance(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (pos < 4) head[pos] = p[i];
      ++pos;
      if (pos == 4) len = std::max<std::size_t>(4, head[2] | (head[3] << 8));
      if (pos >= 4 && pos == len) pos = 0;
    }
  }
  // How many bytes of `data` to deliver so that the peer is left inside a
  // packet: none when it already is, else up to the middle of the next one.
  [[nodiscard]] std::size_t cutPoint(const Bytes& data) const {
    if (pos != 0 || data.empty()) return 0;
    if (data.size() < 4) return 1;
    const std::size_t l = std::max<std::size_t>(4, data[2] | (data[3] << 8));
    return std::min(data.size(), std::max<std::size_t>(1, l / 2));
  }
};

}  // namespace

struct Link;

struct Relay::State {
  std::mutex mu;  // taken before a link's mu, never after
  std::condition_variable cv;
  std::vector<std::weak_ptr<Link>> links;
  std::vector<int> listeners;
  std::vector<std::thread> acceptors;
  bool stopping = false;
  bool gone = false;
  int refuseLeft = 0;
  int liveThreads = 0;
  Figures figures;

  std::mutex conditionsMu;  // leaf
  Conditions conditions[2];
  std::atomic<Clk::rep> stallUntil{0};

  Conditions conditionsOf(int d) {
    std::lock_guard lock(conditionsMu);
    return conditions[d];
  }
  [[nodiscard]] Clk::time_point stalledUntil() const { return Clk::time_point(Clk::duration(stallUntil.load())); }

  void count(const std::function<void(Figures&)>& f) {
    std::lock_guard lock(mu);
    f(figures);
  }
  void acceptLoop(const std::shared_ptr<State>& self, int listener, std::uint16_t target);
  void threadEnded() {
    {
      std::lock_guard lock(mu);
      --liveThreads;
    }
    cv.notify_all();
  }
  template <typename F>
  void eachLink(F f);
};

// One relayed connection: fd[0] the side that dialled the relay, fd[1] the
// target. Pipe d reads fd[d] and writes fd[1 - d].
struct Link : std::enable_shared_from_this<Link> {
  struct Pipe {
    std::deque<Chunk> queue;
    Clk::time_point lastDue{};
    Clk::time_point nextFree{};
    Framing framing;
    std::size_t held = 0;  // data bytes in queue
    bool resetArmed = false;
    bool readerDone = false;
    bool writerDone = false;
  };

  std::shared_ptr<Relay::State> relay;
  int fd[2];
  std::mutex mu;
  std::condition_variable cv;
  Pipe pipe[2];
  bool blackholed = false;
  std::atomic<bool> killed{false};
  int threadsLeft = 4;
  std::mt19937 rng{std::random_device{}()};

  Link(std::shared_ptr<Relay::State> r, int dialer, int target) : relay(std::move(r)), fd{dialer, target} {}

  // Ends the link's threads; with reset, both sides get a reset once they
  // are gone. Caller holds mu.
  void killLocked(bool reset) {
    if (killed) return;
    killed = true;
    for (int f : fd) {
      if (reset) setResetOnClose(f);
      // Wakes a blocked reader and sends nothing to the peer.
      ::shutdown(f, SHUT_RD);
    }
    cv.notify_all();
  }
  void kill(bool reset) {
    std::lock_guard lock(mu);
    killLocked(reset);
  }
  // The last thread of the link closes its sockets.
  void threadDone() {
    bool last;
    {
      std::lock_guard lock(mu);
      last = --threadsLeft == 0;
    }
    if (last) {
      ::close(fd[0]);
      ::close(fd[1]);
      relay->count([](Figures& f) { --f.openLinks; });
    }
    relay->threadEnded();
  }

  void push(int d, Chunk c) {
    pipe[d].queue.push_back(std::move(c));
    cv.notify_all();
  }

  void readLoop(int d) {
    Bytes buf(64 * 1024);
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return killed || blackholed || pipe[d].held < kMaxHeld; });
      }
      const ssize_t n = ::recv(fd[d], buf.data(), buf.size(), 0);
      const Conditions c = relay->conditionsOf(d);
      std::lock_guard lock(mu);
      if (killed) break;
      if (n > 0 && blackholed) continue;
      if (n <= 0) {
        pipe[d].readerDone = true;
        if (blackholed) {
          // Half-open: the other side never learns; once both have gone,
          // so does the link.
          if (pipe[1 - d].readerDone) killLocked(false);
          break;
        }
        push(d, {n == 0 ? Chunk::Kind::kEnd : Chunk::Kind::kReset, pipe[d].lastDue, {}});
        break;
      }
      auto delay = c.latency;
      if (c.jitter.count() > 0) {
        std::uniform_int_distribution<long long> spread(-c.jitter.count(), c.jitter.count());
        delay += milliseconds(spread(rng));
      }
      const Clk::time_point due = std::max(pipe[d].lastDue, Clk::now() + std::max(delay, milliseconds(0)));
      pipe[d].lastDue = due;
      pipe[d].held += static_cast<std::size_t>(n);
      push(d, {Chunk::Kind::kData, due, Bytes(buf.begin(), buf.begin() + n)});
    }
    threadDone();
  }

  // Every byte, unless the link ends first.
  bool sendAll(int f, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (killed) return false;
      const ssize_t sent = ::send(f, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        p += sent;
        n -= static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        pollfd w{f, POLLOUT, 0};
        ::poll(&w, 1, kSendPollMs);
        continue;
      }
      return false;
    }
    return true;
  }

  void writeLoop(int d) {
    const int out = fd[1 - d];
    Pipe& p = pipe[d];
    for (;;) {
      std::unique_lock lock(mu);
      Clk::time_point ready;
      for (;;) {
        if (killed) break;
        if (blackholed) {
          p.queue.clear();
          p.held = 0;
          cv.wait(lock);
          continue;
        }
        if (p.queue.empty()) {
          cv.wait(lock);
          continue;
        }
        ready = std::max(p.queue.front().due, relay->stalledUntil());
        if (relay->conditionsOf(d).bytesPerSecond > 0) ready = std::max(ready, p.nextFree);
        if (Clk::now() < ready) {
          cv.wait_until(lock, ready);
          continue;
        }
        break;
      }
      if (killed) break;
      const std::uint32_t rate = relay->conditionsOf(d).bytesPerSecond;
      Chunk c;
      if (rate > 0 && p.queue.front().kind == Chunk::Kind::kData && p.queue.front().data.size() > kRatePiece) {
        Bytes& whole = p.queue.front().data;
        c = {Chunk::Kind::kData, p.queue.front().due, Bytes(whole.begin(), whole.begin() + kRatePiece)};
        whole.erase(whole.begin(), whole.begin() + kRatePiece);
      } else {
        c = std::move(p.queue.front());
        p.queue.pop_front();
      }
      p.held -= c.data.size();
      cv.notify_all();  // a reader held back by a full queue
      const bool armed = p.resetArmed;
      const std::size_t cut = armed ? p.framing.cutPoint(c.data) : 0;
      lock.unlock();

      if (c.kind == Chunk::Kind::kEnd) {
        ::shutdown(out, SHUT_WR);
        break;
      }
      if (c.kind == Chunk::Kind::kReset) {
        kill(true);
        break;
      }
      const std::size_t n = armed ? cut : c.data.size();
      if (!sendAll(out, c.data.data(), n)) {
        kill(true);
        break;
      }
      lock.lock();
      p.framing.advance(c.data.data(), n);
      if (rate > 0) p.nextFree = std::max(p.nextFree, Clk::now()) + n * std::chrono::microseconds(1000000) / rate;
      lock.unlock();
      relay->count([&](Figures& f) {
        f.bytes[d] += n;
        if (armed) ++f.resetsMidPacket;
      });
      if (armed) {
        kill(true);
        break;
      }
    }
    {
      std::lock_guard lock(mu);
      p.writerDone = true;
    }
    threadDone();
  }
};

template <typename F>
void Relay::State::eachLink(F f) {
  std::lock_guard lock(mu);
  std::erase_if(links, [](const std::weak_ptr<Link>& w) { return w.expired(); });
  for (auto& w : links) {
    if (auto l = w.lock()) {
      std::lock_guard linkLock(l->mu);
      f(*l);
    }
  }
}

void Relay::State::acceptLoop(const std::shared_ptr<State>& self, int listener, std::uint16_t target) {
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool refused = false;
    {
      std::lock_guard lock(mu);
      ++figures.accepted;
      if (stopping || gone || refuseLeft > 0) {
        if (refuseLeft > 0) --refuseLeft;
        ++figures.refused;
        refused = true;
      }
    }
    if (refused) {
      refuse(c);
      continue;
    }
    const int t = dialLoopback(target);
    if (t < 0) {
      refuse(c);
      continue;
    }
    auto link = std::make_shared<Link>(self, c, t);
    {
      std::lock_guard lock(mu);
      if (stopping || gone) {
        refuse(c);
        refuse(t);
        continue;
      }
      links.push_back(link);
      liveThreads += 4;
      ++figures.linked;
      ++figures.openLinks;
    }
    for (int d = 0; d < 2; ++d) {
      std::thread([link, d] { link->readLoop(d); }).detach();
      std::thread([link, d] { link->writeLoop(d); }).detach();
    }
  }
}

Relay::Relay() : state_(std::make_shared<State>()) {}

Relay::~Relay() {
  std::vector<std::thread> acceptors;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    for (int l : state_->listeners) ::shutdown(l, SHUT_RDWR);
    acceptors.swap(state_->acceptors);
  }
  for (auto& t : acceptors) t.join();
  for (int l : state_->listeners) ::close(l);
  state_->eachLink([](Link& l) { l.killLocked(false); });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->liveThreads == 0; });
}

Result<std::uint16_t> Relay::Forward(std::uint16_t targetPort) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return fail(std::string("weather relay: socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(l);
    return fail(std::string("weather relay: listen: ") + std::strerror(errno));
  }
  std::lock_guard lock(state_->mu);
  state_->listeners.push_back(l);
  auto self = state_;
  state_->acceptors.emplace_back([self, l, targetPort] { self->acceptLoop(self, l, targetPort); });
  return ntohs(a.sin_port);
}

void Relay::SetConditions(Direction d, Conditions c) {
  {
    std::lock_guard lock(state_->conditionsMu);
    state_->conditions[static_cast<int>(d)] = c;
  }
  state_->eachLink([](Link& l) { l.cv.notify_all(); });
}

void Relay::Stall(milliseconds duration) {
  state_->stallUntil = (Clk::now() + duration).time_since_epoch().count();
  state_->eachLink([](Link& l) { l.cv.notify_all(); });
}

void Relay::Blackhole() {
  state_->eachLink([this](Link& l) {
    if (l.killed || l.blackholed) return;
    l.blackholed = true;
    for (auto& p : l.pipe) {
      p.queue.clear();
      p.held = 0;
    }
    ++state_->figures.blackholed;
    l.cv.notify_all();
  });
}

void Relay::ResetMidPacket(Direction d) {
  state_->eachLink([d](Link& l) {
    l.pipe[static_cast<int>(d)].resetArmed = true;
    l.cv.notify_all();
  });
}

void Relay::CloseAll() {
  state_->eachLink([](Link& l) {
    for (int d = 0; d < 2; ++d) {
      if (!l.pipe[d].readerDone) l.push(d, {Chunk::Kind::kEnd, l.pipe[d].lastDue, {}});
    }
  });
}

void Relay::RefuseNext(int k) {
  std::lock_guard lock(state_->mu);
  state_->refuseLeft += k;
}

void Relay::GoneForGood() {
  {
    std::lock_guard lock(state_->mu);
    state_->gone = true;
  }
  state_->eachLink([](Link& l) { l.killLocked(true); });
}

Figures Relay::Snapshot() {
  std::lock_guard lock(state_->mu);
  return state_->figures;
}

bool Relay::WaitNoLinks(milliseconds limit) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [this] { return state_->figures.openLinks == 0; });
}

}  // namespace orvalis::weather
