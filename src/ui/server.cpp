#include "ui/server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/secret.h"
#include "platform/socket_ops.h"
#include "platform/tasks.h"
#include "util/text.h"

namespace orvalis::ui {
namespace {

// Header values from the outside go into the log: keep them to one short,
// printable line. The logger would only escape them; the cut to 100
// characters and the "?" for a control byte are this line's own.
std::string printable(std::string_view s) {
  constexpr std::size_t kMaxLogged = 100;
  std::string out;
  for (char c : s.substr(0, kMaxLogged)) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  if (s.size() > kMaxLogged) out += "...";
  return out;
}

bool isFormContentType(std::string_view ct) {
  auto semi = ct.find(';');
  return equalsIgnoreCase(trimBlanks(ct.substr(0, semi)), "application/x-www-form-urlencoded");
}

// Out of descriptors or memory, the accept loop backs off instead of
// spinning; a second is short enough for the page not to notice much.
constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);

// A request's head (request line and header fields) must come whole within
// this time and size, and its body within the same time, so that a caller
// who sends slowly or without end holds neither a thread nor memory for
// long. The page's own requests are a few hundred bytes.
constexpr auto kRequestTime = std::chrono::seconds(10);
constexpr std::size_t kMaxHead = 8 * 1024;
constexpr std::size_t kMaxBody = 64 * 1024;
// The page keeps a few connections; more than this are a flood.
constexpr std::size_t kMaxConnections = 32;
// Connections closed to make room whose threads have not ended yet: past
// this many the next connection waits for them, so a flood that outruns
// their ending (a busy machine) cannot pile threads up.
constexpr int kMaxClosing = 4;
constexpr auto kClosingWait = std::chrono::seconds(1);
// While every connection is being answered, a newcomer looks again for one
// to close this often, for at most kClosingWait.
constexpr auto kRoomPoll = std::chrono::milliseconds(20);

// Up to and with the blank line that ends a request's head in what has
// arrived; 0 while there is none.
std::size_t headLengthIn(std::string_view b) {
  const auto crlf = b.find("\r\n\r\n"), lf = b.find("\n\n");
  if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf + 2 <= lf)) return crlf + 4;
  return lf == std::string_view::npos ? 0 : lf + 2;
}

// A connection's bytes for httplib's request parser, which reads a byte at
// a time: reads are buffered. Every wait is a poll on the descriptor, so
// shutting the socket down wakes it.
class SocketStream final : public httplib::Stream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  SocketStream(int fd, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
      : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout), buf_(kMaxHead) {}

  bool is_readable() const override { return (left_ && *left_ == 0) || begin_ < end_ || waitRead(); }
  bool is_writable() const override { return net::WaitReady(fd_, true, writeTimeout_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (left_) {
      if (*left_ == 0) return 0;  // the end of a request without a body
      size = std::min(size, *left_);
    }
    if (begin_ == end_) {
      if (!waitRead()) return -1;
      auto n = static_cast<ssize_t>(net::ReceiveSome(fd_, buf_.data(), buf_.size()));
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
      if (onBody_) onBody_(toCome());
    }
    std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buf_.data() + begin_, n);
    begin_ += n;
    if (left_) *left_ -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!net::WaitReady(fd_, true, writeTimeout_)) return -1;
    return static_cast<ssize_t>(net::SendSome(fd_, ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { net::SocketName(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { net::SocketName(fd_, false, ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(fd_); }

  // Waits up to limit for the next request's first byte (or the end).
  bool waitRequest(std::chrono::milliseconds limit) const {
    return begin_ < end_ || net::WaitReady(fd_, false, limit);
  }

  enum class Head { kWhole, kTooLarge, kLate, kClosed };

  // Reads until the buffer holds a whole request head, by the deadline,
  // which also holds for every later read of this request.
  Head readHead(Deadline deadline) {
    deadline_ = deadline;
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    for (;;) {
      if (headEnd()) return Head::kWhole;
      if (end_ == buf_.size()) return Head::kTooLarge;
      if (!waitRead()) return std::chrono::steady_clock::now() >= deadline ? Head::kLate : Head::kClosed;
      auto n = net::ReceiveSome(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n <= 0) return Head::kClosed;
      end_ += static_cast<std::size_t>(n);
    }
  }

  // The head that readHead found, for the checks before httplib parses it.
  [[nodiscard]] std::string_view head() const { return buffered().substr(0, headLength()); }

  // A request that announces no body has none (httplib would read a POST's
  // up to the connection's end): its reads end with its head.
  void endWithHead() { left_ = headLength(); }

  // A request's reads end with its body, of this length; onBody hears how
  // many of its bytes are yet to arrive each time some have.
  void endWithBody(std::size_t length, std::function<void(std::size_t)> onBody) {
    left_ = headLength() + length;
    onBody_ = std::move(onBody);
  }
  // Bytes of the request yet to arrive.
  [[nodiscard]] std::size_t toCome() const {
    const std::size_t have = end_ - begin_;
    return left_ && *left_ > have ? *left_ - have : 0;
  }
  // Whether the request left bytes unread (a refusal that did not read its
  // body): the connection can't go on to another request.
  [[nodiscard]] bool leftUnread() const { return left_ && *left_ > 0; }

  void endRequest() {
    deadline_.reset();
    left_.reset();
    onBody_ = nullptr;
  }
  [[nodiscard]] bool pastDeadline() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

 private:
  [[nodiscard]] std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }

  [[nodiscard]] std::size_t headLength() const { return headLengthIn(buffered()); }

  [[nodiscard]] bool headEnd() const { return headLength() > 0; }

  bool waitRead() const {
    auto limit = readTimeout_;
    if (deadline_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return false;
      limit = std::min(limit, left + std::chrono::milliseconds(1));
    }
    return net::WaitReady(fd_, false, limit);
  }

  int fd_;
  std::chrono::milliseconds readTimeout_, writeTimeout_;
  std::vector<char> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::optional<Deadline> deadline_;
  std::optional<std::size_t> left_;  // what the request may still read
  std::function<void(std::size_t)> onBody_;
};

// The value of a header field in a whole head, when it is there.
std::optional<std::string_view> headerIn(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto eol = head.find('\n', pos);
    std::string_view line = head.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    pos = eol == std::string_view::npos ? head.size() : eol + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !equalsIgnoreCase(trimBlanks(line.substr(0, colon)), name)) continue;
    std::string_view v = trimBlanks(line.substr(colon + 1));
    if (!v.empty() && v.back() == '\r') v = trimBlanks(v.substr(0, v.size() - 1));
    return v;
  }
  return std::nullopt;
}

// The announced body length of a whole head, when it has one.
std::optional<unsigned long long> contentLength(std::string_view head) {
  if (auto v = headerIn(head, "Content-Length")) {
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // A length too long to hold is larger than any limit.
    if (ec == std::errc::result_out_of_range) return ~0ULL;
    if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// Waits until the caller has stopped sending, for at most a second, after
// a reply that leaves the request's bytes unread: closing with them unread
// would reset the connection and could throw the reply away before the
// caller reads it.
void lingerAfterReply(int fd) {
  constexpr auto kLinger = std::chrono::milliseconds(1000);
  const auto until = std::chrono::steady_clock::now() + kLinger;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  };
  net::ShutdownWrite(fd);
  std::array<char, 16384> sink{};
  while (left().count() > 0 && net::WaitReady(fd, false, left())) {
    if (net::ReceiveSome(fd, sink.data(), sink.size()) <= 0) break;
  }
}

// A refusal written before httplib has seen the request; the connection
// closes after it.
void refuseRaw(int fd, std::string_view statusLine, const std::string& policy) {
  constexpr auto kSendTime = std::chrono::milliseconds(1000);
  std::string reply = "HTTP/1.1 ";
  reply.append(statusLine);
  reply += "\r\nContent-Length: 0\r\nConnection: close\r\nContent-Security-Policy: ";
  reply += policy;
  reply += "\r\nX-Frame-Options: DENY\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store"
           "\r\nReferrer-Policy: no-referrer\r\n\r\n";
  const auto until = std::chrono::steady_clock::now() + kSendTime;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  };
  std::size_t done = 0;
  while (done < reply.size() && left().count() > 0 && net::WaitReady(fd, true, left())) {
    auto n = net::SendSome(fd, reply.data() + done, reply.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  lingerAfterReply(fd);
}

// httplib's listener as the int descriptor of the socket calls (on Windows
// a handle, which fits one).
int fdOf(socket_t s) { return static_cast<int>(s); }

// Whether a whole request head has arrived on a connection whose thread
// has not read it yet.
bool headArrived(int fd) {
  std::array<char, kMaxHead> peek;
  const long long n = net::PeekArrived(fd, peek.data(), peek.size());
  return n > 0 && headLengthIn(std::string_view(peek.data(), static_cast<std::size_t>(n))) > 0;
}

// Whether as many bytes as a body still lacks have arrived unread.
bool bodyArrived(int fd, std::size_t toCome) {
  std::vector<char> peek(toCome);
  return net::PeekArrived(fd, peek.data(), peek.size()) >= static_cast<long long>(toCome);
}

}  // namespace

std::string OriginOf(std::string_view url) {
  std::string lower;
  for (char c : url) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  std::string_view u = lower;
  std::size_t at = u.find("://");
  if (at == std::string_view::npos) return {};
  std::string_view scheme = u.substr(0, at);
  if (scheme != "http" && scheme != "https") return {};
  std::string_view authority = u.substr(at + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information could hide the real host; anything else outside a
  // host and port would end the policy's source or directive.
  if (authority.empty() || authority.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-:[]") !=
                               std::string_view::npos) {
    return {};
  }
  return std::string(scheme) + "://" + std::string(authority);
}

// Only the page's own files may run; the website's slots page is shown as
// markup and must never bring script, plug-ins or a form along. Its images
// come from the page itself or the service, never from another host or
// port of the player's network.
std::string ContentSecurityPolicy(const std::vector<std::string>& imageOrigins) {
  std::string images = "'self' data:";
  for (const auto& o : imageOrigins) images += " " + o;
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src " + images +
         "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

bool IsTransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:  // a firewall rule
    // Network errors of the new connection that Linux passes on from accept.
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
#ifdef EHOSTDOWN  // not on every system
    case EHOSTDOWN:
#endif
#ifdef ENONET
    case ENONET:
#endif
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds AcceptRetryPause(int failuresInARow) {
  auto pause = std::chrono::milliseconds(kFirstAcceptPause);
  for (int i = 1; i < failuresInARow && pause < kMaxAcceptPause; ++i) pause *= 2;
  return std::min<std::chrono::milliseconds>(pause, kMaxAcceptPause);
}

// httplib parses requests, routes and writes replies; the accepting and the
// connection loop are ours, since its own listen loop gives up on the first
// accept error and then waits for every request in flight.
class LocalServer::Engine final : public httplib::Server {
 public:
  using httplib::Server::process_request;
  using httplib::Server::svr_sock_;

  [[nodiscard]] std::chrono::milliseconds readTimeout() const { return duration(read_timeout_sec_, read_timeout_usec_); }
  [[nodiscard]] std::chrono::milliseconds writeTimeout() const {
    return duration(write_timeout_sec_, write_timeout_usec_);
  }
  [[nodiscard]] std::chrono::milliseconds keepAliveTimeout() const { return duration(keep_alive_timeout_sec_, 0); }
  [[nodiscard]] std::size_t keepAliveMaxCount() const { return keep_alive_max_count_; }

 private:
  static std::chrono::milliseconds duration(time_t sec, time_t usec) {
    return std::chrono::milliseconds(sec * 1000 + usec / 1000);
  }
};

// The open connections, shared with their threads, which may end after the
// server is gone when the process ends without Stop.
struct LocalServer::Connections {
  std::mutex mu;
  std::condition_variable idle;
  // What a connection waits for while it may be closed to make room.
  struct Wait {
    std::chrono::steady_clock::time_point since;  // of its request's head
    std::size_t bodyToCome = 0;  // of a body being read: bytes yet to arrive
    bool answered = false;       // refused with its bytes unread: only its end
  };
  // Descriptors being served: what each waits for, or none while its
  // request is being handled.
  std::map<int, std::optional<Wait>> open;
  int active = 0;  // threads serving, those closing included
  std::condition_variable ended;  // a thread has ended

  int closing() const { return active - static_cast<int>(open.size()); }

  void setWaiting(int fd, bool waiting) {
    std::lock_guard lock(mu);
    auto it = open.find(fd);
    if (it == open.end()) return;
    if (waiting) {
      it->second = Wait{std::chrono::steady_clock::now()};
    } else {
      it->second.reset();
    }
  }

  // A body that has not all arrived waits like a head, since the time its
  // head did; once whole, its request is handled.
  void bodyToCome(int fd, std::size_t bytes) {
    std::lock_guard lock(mu);
    auto it = open.find(fd);
    if (it == open.end() || !it->second) return;
    if (bytes == 0) {
      it->second.reset();
    } else {
      it->second->bodyToCome = bytes;
    }
  }

  void answered(int fd) {
    std::lock_guard lock(mu);
    auto it = open.find(fd);
    if (it != open.end()) it->second = Wait{std::chrono::steady_clock::now(), 0, true};
  }
};

LocalServer::LocalServer(tasks::Starter connectionStarter)
    : engine_(std::make_unique<Engine>()),
      connections_(std::make_shared<Connections>()),
      connectionTasks_(std::move(connectionStarter)) {
  setDefaultHeaders();
  engine_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Before a byte of the body is read: a caller without the key holds the
    // connection no longer than its head took.
    if (refuseForeign(req, res) || (routes_.count(req.path) > 0 && refuseKeyless(req, res))) {
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  engine_->set_payload_max_length(kMaxBody);
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { this->dispatch(req, res); };
  // No endpoint looks at the method.
  engine_->Get(".*", dispatch);
  engine_->Post(".*", dispatch);
  engine_->Put(".*", dispatch);
  engine_->Patch(".*", dispatch);
  engine_->Delete(".*", dispatch);
  accept_ = [](int listener) { return net::AcceptOn(listener); };
  pause_ = [this](std::chrono::milliseconds d) { pause(d); };
}

LocalServer::~LocalServer() { Stop(); }

void LocalServer::setDefaultHeaders() {
  // Nothing here may be shown inside another site's frame, nothing is to
  // be read as another type than it says, and nothing is kept: the page's
  // address carries its key, which a disk cache would keep in a file others
  // may read. Nor does the page tell anyone where it came from.
  engine_->set_default_headers({{"X-Frame-Options", "DENY"},
                                {"Content-Security-Policy", policy_},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-store"},
                                {"Referrer-Policy", "no-referrer"}});
}

void LocalServer::AllowImagesFrom(const std::vector<std::string>& urls) {
  std::vector<std::string> origins;
  for (const auto& url : urls) {
    std::string o = OriginOf(url);
    if (!o.empty() && std::find(origins.begin(), origins.end(), o) == origins.end()) origins.push_back(o);
  }
  policy_ = ContentSecurityPolicy(origins);
  setDefaultHeaders();
}

Status LocalServer::Open() {
  int port = engine_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    int e = errno;
    return fail(std::string("listen tcp 127.0.0.1:0: ") + (e != 0 ? std::strerror(e) : "cannot bind"));
  }
  port_ = static_cast<std::uint16_t>(port);
  // httplib queues 5: a flood of local connections would fill that, and
  // the page's connection would wait for its SYN to be sent again; the
  // accept loop also holds while closed connections' threads end.
  constexpr int kBacklog = 1024;
  net::SetBacklog(fdOf(engine_->svr_sock_), kBacklog);
  return {};
}

void LocalServer::Handle(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

void LocalServer::SetFallback(Handler handler) { fallback_ = std::move(handler); }

void LocalServer::SetAcceptForTest(std::function<int(int)> accept,
                                   std::function<void(std::chrono::milliseconds)> pause) {
  if (accept) accept_ = std::move(accept);
  if (pause) pause_ = std::move(pause);
}

void LocalServer::Start(std::function<void(const std::string&)> onFailure) {
  if (!serveTask_.Start("ui-server", [this, onFailure](std::stop_token) { acceptLoop(onFailure); }) &&
      onFailure) {
    onFailure("serve " + Address() + ": cannot start its task");
  }
}

void LocalServer::acceptLoop(const std::function<void(const std::string&)>& onFailure) {
  int failures = 0;
  for (;;) {
    socket_t listener = engine_->svr_sock_;
    if (listener == INVALID_SOCKET || stopping_) return;
    int fd = accept_(fdOf(listener));
    if (fd >= 0) {
      failures = 0;
      // What a flood of refusals left out is told once its interval has
      // passed; the page's own requests come every second.
      foreignRefusals_.Flush();
      keylessRefusals_.Flush();
      serveConnection(fd);
      continue;
    }
    int e = errno;
    if (stopping_) return;
    std::string err = "accept tcp " + Address() + ": " + std::strerror(e);
    if (!IsTransientAcceptError(e)) {
      // The process ends here: no waiting for the requests in flight.
      if (onFailure) onFailure(err);
      return;
    }
    if (++failures == 1) log::Printf("[ui] warning: %s; trying again", err.c_str());
    pause_(AcceptRetryPause(failures));
  }
}

void LocalServer::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stopMu_);
  stopCv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void LocalServer::serveConnection(int fd) {
  // Replies go out as header and body writes; without this, Nagle's
  // algorithm and the peer's delayed ACK can hold the last part back.
  net::SetNoDelay(fd);
  {
    std::unique_lock lock(connections_->mu);
    connections_->ended.wait_for(lock, kClosingWait,
                                 [this] { return connections_->closing() < kMaxClosing || stopping_; });
    if (connections_->open.size() >= kMaxConnections) {
      // Full: the connection that has waited longest for its request makes
      // room. The page sends its request as soon as it connects, so a flood
      // of idle or slow connections never keeps it out; one whose whole
      // request has arrived, but whose thread has not read it yet (a thread
      // starts late on a busy machine), is being answered, not waiting.
      // A connection refused with its bytes unread only lingers; one whose
      // whole request has arrived is not waiting, whatever its thread does.
      auto arrived = [](int fd, const Connections::Wait& w) {
        if (w.answered) return false;
        return w.bodyToCome > 0 ? bodyArrived(fd, w.bodyToCome) : headArrived(fd);
      };
      auto pick = [&] {
        // One refused and lingering goes first: it is done, and one still
        // waiting for its request may be the page's own, a moment before
        // its bytes arrive.
        auto oldest = connections_->open.end();
        for (auto it = connections_->open.begin(); it != connections_->open.end(); ++it) {
          if (it->second && it->second->answered &&
              (oldest == connections_->open.end() || it->second->since < oldest->second->since)) {
            oldest = it;
          }
        }
        while (oldest == connections_->open.end()) {
          for (auto it = connections_->open.begin(); it != connections_->open.end(); ++it) {
            if (it->second && (oldest == connections_->open.end() || it->second->since < oldest->second->since)) {
              oldest = it;
            }
          }
          if (oldest == connections_->open.end() || !arrived(oldest->first, *oldest->second)) break;
          oldest->second.reset();
          oldest = connections_->open.end();
        }
        return oldest;
      };
      auto oldest = pick();
      // Every one is being answered (threads that start late on a busy
      // machine, refusals on their way): one of them ends or becomes
      // choosable soon, so the newcomer waits a little before it is turned
      // away.
      const auto giveUp = std::chrono::steady_clock::now() + kClosingWait;
      while (oldest == connections_->open.end() && connections_->open.size() >= kMaxConnections && !stopping_ &&
             std::chrono::steady_clock::now() < giveUp) {
        connections_->ended.wait_for(lock, kRoomPoll);
        if (connections_->open.size() < kMaxConnections) break;
        oldest = pick();
      }
      if (connections_->open.size() >= kMaxConnections) {
        if (oldest == connections_->open.end()) {
          net::CloseSocket(fd);
          return;
        }
        // Its thread wakes and closes it; it no longer counts as open, and
        // its number can't be reused before that thread has closed it.
        net::ShutdownBoth(oldest->first);
        connections_->open.erase(oldest);
      }
    }
    connections_->open.emplace(fd, Connections::Wait{std::chrono::steady_clock::now()});
    ++connections_->active;
  }
  // One thread per connection, so a slow service request behind one of the
  // page's requests never holds up the others.
  auto serve = [this, fd, conns = connections_](std::size_t maxRequests) {
    SocketStream strm(fd, engine_->readTimeout(), engine_->writeTimeout());
    // The first request's time counts from the connection, a later one's
    // from its first byte.
    auto since = std::chrono::steady_clock::now();
    for (std::size_t left = maxRequests; left > 0 && !stopping_; --left) {
      if (left != maxRequests) {
        conns->setWaiting(fd, true);
        if (!strm.waitRequest(engine_->keepAliveTimeout())) break;
        since = std::chrono::steady_clock::now();
      }
      const auto head = strm.readHead(since + kRequestTime);
      if (head == SocketStream::Head::kTooLarge) {
        refuseRaw(fd, "431 Request Header Fields Too Large", policy_);
        break;
      }
      if (head != SocketStream::Head::kWhole) break;
      const auto length = contentLength(strm.head());
      if (length && *length > kMaxBody) {
        // Refused before a byte of it is read.
        refuseRaw(fd, "413 Payload Too Large", policy_);
        break;
      }
      if (headerIn(strm.head(), "Transfer-Encoding")) {
        // A chunked body has no length to check up front; the page never
        // sends one.
        refuseRaw(fd, "411 Length Required", policy_);
        break;
      }
      if (!headerIn(strm.head(), "Content-Length")) {
        strm.endWithHead();
      } else {
        strm.endWithBody(length.value_or(0), [&](std::size_t toCome) { conns->bodyToCome(fd, toCome); });
      }
      // A body still on its way waits like a head; the page sends its
      // requests whole.
      if (strm.toCome() > 0) {
        conns->bodyToCome(fd, strm.toCome());
      } else {
        conns->setWaiting(fd, false);
      }
      bool closed = false;
      const bool ok = engine_->process_request(strm, left == 1, closed, nullptr);
      // A request cut off by its time ends the connection too.
      const bool late = strm.pastDeadline();
      const bool unread = strm.leftUnread();
      strm.endRequest();
      if (ok && unread && !late) {
        // Refused from its head alone: the reply is out, the rest unread.
        conns->answered(fd);
        lingerAfterReply(fd);
      }
      if (!ok || closed || late || unread) break;
    }
    {
      std::lock_guard lock(conns->mu);
      conns->open.erase(fd);
    }
    net::ShutdownBoth(fd);
    net::CloseSocket(fd);
    std::lock_guard lock(conns->mu);
    if (--conns->active == 0) conns->idle.notify_all();
    conns->ended.notify_all();
  };
  // Out of threads (logged): served here, one request and no more, so that
  // the accept loop is held only as long as one request may take.
  if (!connectionTasks_.Start("ui-conn", [serve, n = engine_->keepAliveMaxCount()](std::stop_token) { serve(n); })) {
    serve(1);
  }
}

void LocalServer::Stop() {
  {
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // Shutting the listener down wakes the accept; it is closed only once the
  // serve thread is gone, so its number can't be reused under it.
  socket_t listener = engine_->svr_sock_.exchange(INVALID_SOCKET);
  if (listener != INVALID_SOCKET) net::ShutdownBoth(fdOf(listener));
  serveTask_.Wait();
  if (listener != INVALID_SOCKET) net::CloseSocket(fdOf(listener));
  std::unique_lock lock(connections_->mu);
  for (const auto& [fd, waiting] : connections_->open) net::ShutdownBoth(fd);
  connections_->idle.wait(lock, [this] { return connections_->active == 0; });
}

std::string LocalServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

bool LocalServer::refuseForeign(const httplib::Request& req, httplib::Response& res) {
  const std::string port = std::to_string(port_);
  std::string why;
  std::string host = req.get_header_value("Host");
  if (req.get_header_value_count("Host") != 1 ||
      !(equalsIgnoreCase(host, "127.0.0.1:" + port) || equalsIgnoreCase(host, "localhost:" + port))) {
    why = "Host \"" + printable(host) + "\"";
  } else if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    if (req.get_header_value_count("Origin") != 1 ||
        !(equalsIgnoreCase(origin, "http://127.0.0.1:" + port) ||
          equalsIgnoreCase(origin, "http://localhost:" + port))) {
      why = "Origin \"" + printable(origin) + "\"";
    }
  } else if (req.has_header("Sec-Fetch-Site")) {
    // Browsers send no Origin on a plain GET from another site (an image, a
    // link), but they do tell where the request came from.
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") why = "site \"" + printable(site) + "\"";
  }
  if (why.empty()) return false;
  foreignRefusals_.Printf("[ui] refused %s %s: foreign %s", printable(req.method).c_str(),
                          printable(req.path).c_str(), why.c_str());
  res.status = 403;
  res.set_content("Forbidden\n", "text/plain; charset=utf-8");
  res.set_header("Connection", "close");  // its body, if any, stays unread
  return true;
}

void LocalServer::SetKey(std::string key) { key_ = std::move(key); }

bool LocalServer::refuseKeyless(const httplib::Request& req, httplib::Response& res) {
  if (key_.empty()) return false;
  const char* why = nullptr;
  if (req.get_header_value_count(kKeyHeader) != 1) {
    why = "no key";
  } else if (!secret::EqualInConstantTime(req.get_header_value(kKeyHeader), key_)) {
    why = "wrong key";
  } else {
    return false;
  }
  keylessRefusals_.Printf("[ui] refused %s %s: %s", printable(req.method).c_str(), printable(req.path).c_str(), why);
  res.status = 403;
  res.set_content("Forbidden\n", "text/plain; charset=utf-8");
  // Its body, if any, stays unread: the connection ends after the reply.
  res.set_header("Connection", "close");
  return true;
}

void LocalServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  auto it = routes_.find(req.path);
  if (it != routes_.end()) {
    it->second(req, res);
  } else if (fallback_) {
    fallback_(req, res);
  } else {
    res.status = 404;
  }
}

std::string FormValue(const httplib::Request& req, std::string_view name) {
  if (req.method != "POST" || !isFormContentType(req.get_header_value("Content-Type"))) return {};
  auto fields = ParseForm(req.body);
  auto it = fields.find(name);
  return it == fields.end() ? std::string{} : it->second;
}

void RespondJSON(httplib::Response& res, const Json& value) {
  // Text from the service may hold invalid UTF-8; replacing it keeps every
  // reply encodable instead of failing the request.
  std::string body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  res.status = 200;
  res.set_content(body, "application/json");
}

void RespondJSONText(httplib::Response& res, std::string json) {
  res.status = 200;
  res.body = std::move(json);
  res.set_header("Content-Type", "application/json");
}

void to_json(Json& j, const ErrorResponse& r) { j = Json{{"error", r.Error}}; }
void to_json(Json& j, const SuccessResponse& r) { j = Json{{"success", r.Success}}; }

}  // namespace orvalis::ui
