#include "peers/peers.h"

#include <algorithm>

#include "protocol/framing.h"
#include "protocol/packets.h"

namespace orvalis::peers {
namespace {

using namespace std::chrono_literals;

// How long a reconnect handler waits for the GPS_RECONNECT request.
constexpr auto kReconnectRequestWait = 5s;

Bytes frame(std::uint8_t header, std::uint8_t id) { return Bytes{header, id, 0, 0}; }

}  // namespace

// ------------------------------------------------------------- packets

Bytes buildReqJoin(std::string_view name, std::uint32_t hostCounter, std::uint32_t entryKey) {
  Bytes p = frame(kGameHeader, game::kReqJoin);
  append(p, littleEndianUint32(hostCounter));
  append(p, littleEndianUint32(entryKey));
  p.push_back(0);                           // unknown
  append(p, littleEndianUint16(6112));      // listen port
  append(p, littleEndianUint32(0xA1B2C3D4));  // peer key
  append(p, name);
  p.push_back(0);
  append(p, littleEndianUint32(0));         // unknown
  append(p, littleEndianUint16(6112));      // internal port
  append(p, Bytes{127, 0, 0, 1});           // internal address
  setPacketLength(p);
  return p;
}

Bytes buildSlotInfoJoin(std::uint8_t pid, std::size_t slotTableLen) {
  Bytes p = frame(kGameHeader, game::kSlotInfoJoin);
  append(p, littleEndianUint16(static_cast<std::uint16_t>(slotTableLen)));
  for (std::size_t i = 0; i < slotTableLen; ++i) p.push_back(static_cast<std::uint8_t>(i));
  p.push_back(pid);
  append(p, Bytes{2, 0, 0x17, 0xE0, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});  // address block
  setPacketLength(p);
  return p;
}

Bytes buildCountdownEnd() {
  Bytes p = frame(kGameHeader, game::kCountdownEnd);
  setPacketLength(p);
  return p;
}

namespace {
Bytes actionPacket(std::uint8_t id, ByteView actions) {
  Bytes p = frame(kGameHeader, id);
  append(p, littleEndianUint16(100));
  append(p, actions);
  setPacketLength(p);
  return p;
}
}  // namespace

Bytes buildIncomingAction(ByteView actions) { return actionPacket(game::kIncomingAction, actions); }
Bytes buildIncomingAction2(ByteView actions) { return actionPacket(game::kIncomingAction2, actions); }

Bytes buildHostGpsInit(std::uint16_t reconnectPort, std::uint32_t key, std::uint8_t numEmptyActions) {
  Bytes p = frame(kGpsHeader, gps::kInit);
  append(p, littleEndianUint16(reconnectPort));
  p.push_back(0);
  append(p, littleEndianUint32(key));
  p.push_back(numEmptyActions);
  setPacketLength(p);
  return p;
}

Bytes numberedActionBytes(std::uint32_t seq) {
  Bytes b;
  append(b, littleEndianUint32(seq));
  // Filler of 0..28 bytes derived from the number, checked on receipt.
  const std::size_t filler = seq % 29;
  for (std::size_t i = 0; i < filler; ++i) b.push_back(static_cast<std::uint8_t>(seq + i));
  return b;
}

namespace {
std::optional<std::uint32_t> numberIn(ByteView body) {
  if (body.size() < 4) return std::nullopt;
  const std::uint32_t seq = readUint32LE(body.data());
  const std::size_t filler = seq % 29;
  if (body.size() != 4 + filler) return std::nullopt;
  for (std::size_t i = 0; i < filler; ++i) {
    if (body[4 + i] != static_cast<std::uint8_t>(seq + i)) return std::nullopt;
  }
  return seq;
}
}  // namespace

Bytes buildNumbered(std::uint8_t id, std::uint32_t seq) {
  Bytes p = frame(kGameHeader, id);
  append(p, numberedActionBytes(seq));
  setPacketLength(p);
  return p;
}

std::optional<std::uint32_t> numberOf(ByteView packet, std::uint8_t id) {
  if (!isPacket(packet, kGameHeader, id) || packet.size() < 4) return std::nullopt;
  return numberIn(packet.subspan(4));
}

std::optional<std::uint32_t> actionNumberOf(ByteView packet) {
  if (!isPacket(packet, kGameHeader, game::kIncomingAction) || packet.size() < 6) return std::nullopt;
  return numberIn(packet.subspan(6));
}

// ----------------------------------------------------------- PacketLog

void PacketLog::Add(Bytes packet) {
  {
    std::lock_guard lock(mu_);
    packets_.push_back(std::move(packet));
  }
  cv_.notify_all();
}

std::vector<Bytes> PacketLog::All() {
  std::lock_guard lock(mu_);
  return packets_;
}

std::size_t PacketLog::Size() {
  std::lock_guard lock(mu_);
  return packets_.size();
}

bool PacketLog::WaitFor(const std::function<bool(const std::vector<Bytes>&)>& pred,
                        milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(packets_); });
}

bool PacketLog::WaitForSize(std::size_t n, milliseconds limit) {
  return WaitFor([n](const std::vector<Bytes>& all) { return all.size() >= n; }, limit);
}

std::optional<Bytes> PacketLog::WaitForPacket(std::uint8_t header, std::uint8_t id,
                                              milliseconds limit) {
  std::optional<Bytes> found;
  WaitFor(
      [&](const std::vector<Bytes>& all) {
        for (const Bytes& p : all) {
          if (isPacket(p, header, id)) {
            found = p;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

// --------------------------------------------------------- HostSession

Bytes HostSession::ReqJoin() {
  std::lock_guard lock(mu_);
  return reqJoin_;
}

void HostSession::Send(ByteView packet) {
  std::lock_guard send(sendMu_);
  std::shared_ptr<net::TcpConn> conn;
  {
    std::lock_guard lock(mu_);
    if (!packet.empty() && packet[0] == kGameHeader) {
      ++sentCount_;
      unacked_.emplace_back(sentCount_, Bytes(packet.begin(), packet.end()));
    }
    conn = conn_;
  }
  if (conn) conn->Write(packet);
}

void HostSession::SendRaw(ByteView bytes) {
  std::lock_guard send(sendMu_);
  std::shared_ptr<net::TcpConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (conn) conn->Write(bytes);
}

void HostSession::OverrideReconnectCount(std::optional<std::uint32_t> count) {
  std::lock_guard lock(mu_);
  replyCount_ = count;
}

void HostSession::Cut() {
  std::lock_guard lock(mu_);
  if (conn_) conn_->Close();
  conn_.reset();
  ++gen_;
}

bool HostSession::Connected() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr;
}

bool HostSession::GpsActive() {
  std::lock_guard lock(mu_);
  return gps_;
}

int HostSession::Reconnects() {
  std::lock_guard lock(mu_);
  return reconnects_;
}

bool HostSession::WaitForReconnects(int n, milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return reconnects_ >= n; });
}

bool HostSession::WaitEnded(milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

std::uint32_t HostSession::ReceivedCount() {
  std::lock_guard lock(mu_);
  return receivedCount_;
}

std::size_t HostSession::Unacknowledged() {
  std::lock_guard lock(mu_);
  return unacked_.size();
}

void HostSession::startReader(std::shared_ptr<net::TcpConn> conn, std::uint64_t gen) {
  auto self = shared_from_this();
  host_->spawn([self, conn, gen] { self->readLoop(conn, gen); });
}

void HostSession::readLoop(std::shared_ptr<net::TcpConn> conn, std::uint64_t gen) {
  for (;;) {
    PacketResult r = readPacket(*conn);
    Bytes reply;
    {
      std::lock_guard lock(mu_);
      // A cut or replaced connection no longer counts: whatever it still
      // delivers is lost, as on a real broken link.
      if (gen != gen_) return;
      if (!r.ok()) {
        conn_.reset();
        ended_ = true;
        cv_.notify_all();
        return;
      }
      const Bytes& p = r.packet;
      if (p[0] != kGpsHeader) {
        ++receivedCount_;
        if (host_->options_.echo) {
          conn->Write(p);
          continue;
        }
        received_.Add(p);
        const int every = host_->options_.ackEvery;
        if (gps_ && every > 0 && receivedCount_ % static_cast<std::uint32_t>(every) == 0) {
          reply = buildGpsAck(receivedCount_);
        }
      } else {
        receivedGps_.Add(p);
        if (host_->options_.gps && p.size() == 8 && p[1] == gps::kInit) {
          gps_ = true;
          reply = buildHostGpsInit(host_->reconnectPort_, key_, host_->options_.numEmptyActions);
        } else if (auto count = parseGpsCount(p, gps::kAck)) {
          std::erase_if(unacked_, [&](const auto& e) { return e.first <= *count; });
        }
      }
    }
    if (!reply.empty()) conn->Write(reply);
  }
}

void HostSession::resume(std::shared_ptr<net::TcpConn> conn, std::uint32_t clientReceived) {
  std::uint64_t gen;
  {
    std::lock_guard send(sendMu_);
    std::vector<Bytes> resend;
    Bytes reply;
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->Close();
      std::erase_if(unacked_, [&](const auto& e) { return e.first <= clientReceived; });
      for (const auto& e : unacked_) resend.push_back(e.second);
      // The host's reply is the short form: frame and count.
      reply = Bytes{kGpsHeader, gps::kReconnect, 8, 0};
      append(reply, littleEndianUint32(replyCount_.value_or(receivedCount_)));
      conn_ = conn;
      gen = ++gen_;
      ended_ = false;
      ++reconnects_;
    }
    conn->Write(reply);
    for (const Bytes& p : resend) conn->Write(p);
  }
  cv_.notify_all();
  startReader(conn, gen);
}

// -------------------------------------------------------- FakeGameHost

FakeGameHost::FakeGameHost(FakeGameHostOptions options) : options_(options) {}

FakeGameHost::~FakeGameHost() { Stop(); }

bool FakeGameHost::Start(std::string& err) {
  listener_ = net::TcpListener::Listen(net::kLoopback, options_.port, err);
  if (!listener_) return false;
  port_ = listener_->Port();
  if (options_.gps) {
    reconnectListener_ = net::TcpListener::Listen(net::kLoopback, 0, err);
    if (!reconnectListener_) return false;
    reconnectPort_ = reconnectListener_->Port();
    net::TcpListener* rl = reconnectListener_.get();
    spawn([this, rl] { reconnectAcceptLoop(rl); });
  }
  net::TcpListener* l = listener_.get();
  spawn([this, l] { acceptLoop(l); });
  return true;
}

void FakeGameHost::Stop() {
  std::vector<std::shared_ptr<HostSession>> sessions;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    sessions = sessions_;
  }
  cv_.notify_all();
  if (listener_) listener_->Close();
  if (reconnectListener_) reconnectListener_->Close();
  for (auto& s : sessions) s->Cut();
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& w : conns_) {
        if (auto c = w.lock()) c->Close();
      }
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  std::lock_guard lock(mu_);
  conns_.clear();
  silent_.clear();
}

void FakeGameHost::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  threads_.emplace_back(std::move(fn));
}

void FakeGameHost::track(const std::shared_ptr<net::TcpConn>& conn) {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  conns_.push_back(conn);
  if (stopped_) conn->Close();
}

std::shared_ptr<HostSession> FakeGameHost::WaitForJoin(milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return sessions_.size() > handedOut_; })) return nullptr;
  return sessions_[handedOut_++];
}

int FakeGameHost::Accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

bool FakeGameHost::SetReconnectListening(bool on, std::string& err) {
  if (!on) {
    if (reconnectListener_) {
      reconnectListener_->Close();
      oldListeners_.push_back(std::move(reconnectListener_));
    }
    return true;
  }
  if (reconnectListener_) return true;
  reconnectListener_ = net::TcpListener::Listen(net::kLoopback, reconnectPort_, err);
  if (!reconnectListener_) return false;
  net::TcpListener* rl = reconnectListener_.get();
  spawn([this, rl] { reconnectAcceptLoop(rl); });
  return true;
}

void FakeGameHost::FailNextReconnects(int n, ReconnectFault fault) {
  std::lock_guard lock(mu_);
  faultsLeft_ = n;
  fault_ = fault;
}

void FakeGameHost::acceptLoop(net::TcpListener* listener) {
  for (;;) {
    std::string err;
    auto conn = listener->Accept(err);
    if (!conn) return;
    track(conn);
    {
      std::lock_guard lock(mu_);
      ++accepted_;
    }
    cv_.notify_all();
    spawn([this, conn] { handleJoin(conn); });
  }
}

void FakeGameHost::handleJoin(std::shared_ptr<net::TcpConn> conn) {
  PacketResult r = readPacket(*conn);
  if (!r.ok()) return;
  std::shared_ptr<HostSession> s;
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    s.reset(new HostSession(this, options_.reconnectKey + static_cast<std::uint32_t>(sessions_.size())));
    std::lock_guard sl(s->mu_);
    s->reqJoin_ = r.packet;
    s->receivedCount_ = 1;  // the REQJOIN is the client's first packet
    s->conn_ = conn;
    gen = s->gen_;
    sessions_.push_back(s);
  }
  cv_.notify_all();
  s->startReader(conn, gen);
}

void FakeGameHost::reconnectAcceptLoop(net::TcpListener* listener) {
  for (;;) {
    std::string err;
    auto conn = listener->Accept(err);
    if (!conn) return;
    track(conn);
    spawn([this, conn] { handleReconnect(conn); });
  }
}

void FakeGameHost::handleReconnect(std::shared_ptr<net::TcpConn> conn) {
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kReconnectRequestWait);
  PacketResult r = readPacket(*conn);
  if (!r.ok() || r.packet.size() != 13 || !isPacket(r.packet, kGpsHeader, gps::kReconnect)) {
    conn->Close();
    return;
  }
  conn->SetReadDeadline(net::TcpConn::TimePoint::max());
  const std::uint32_t key = readUint32LE(&r.packet[5]);
  const std::uint32_t clientReceived = readUint32LE(&r.packet[9]);
  std::shared_ptr<HostSession> session;
  {
    std::lock_guard lock(mu_);
    if (faultsLeft_ > 0) {
      --faultsLeft_;
      switch (fault_) {
        case ReconnectFault::kCloseAtOnce:
          conn->Close();
          return;
        case ReconnectFault::kWrongReply:
          conn->Write(buildGpsAck(0));
          conn->Close();
          return;
        case ReconnectFault::kSilent:
          silent_.push_back(conn);  // open, unanswered, until Stop
          return;
      }
    }
    for (auto& s : sessions_) {
      if (s->key_ == key) session = s;
    }
  }
  if (!session) {
    conn->Close();
    return;
  }
  session->resume(conn, clientReceived);
}

// ------------------------------------------------------ FakeGameClient

FakeGameClient::~FakeGameClient() { Close(); }

bool FakeGameClient::Connect(std::uint16_t port, std::string& err, bool record) {
  conn_ = net::TcpConn::Dial(net::kLoopback, port, err);
  if (!conn_) return false;
  if (!record) return true;
  auto conn = conn_;
  reader_ = std::thread([this, conn] {
    for (;;) {
      PacketResult r = readPacket(*conn);
      if (!r.ok()) break;
      received_.Add(std::move(r.packet));
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  });
  return true;
}

bool FakeGameClient::Read(Bytes& packet, std::string& err) {
  PacketResult r = readPacket(*conn_);
  err = r.error;
  packet = std::move(r.packet);
  return r.ok();
}

void FakeGameClient::Send(ByteView packet) {
  if (conn_) conn_->Write(packet);
}

void FakeGameClient::SendReqJoin(std::string_view name, std::uint32_t hostCounter,
                                 std::uint32_t entryKey) {
  Send(buildReqJoin(name, hostCounter, entryKey));
}

bool FakeGameClient::WaitEnded(milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

bool FakeGameClient::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

void FakeGameClient::Close() {
  if (conn_) conn_->Close();
  if (reader_.joinable()) reader_.join();
}

// ------------------------------------------------------ AdvertListener

AdvertListener::~AdvertListener() { Close(); }

bool AdvertListener::Open(std::string& err, std::uint16_t port) {
  socket_ = net::UdpSocket::Open(net::kAnyAddress, port, err, /*reuse=*/true);
  if (!socket_) return false;
  reader_ = std::thread([this] {
    while (!stop_.load()) {
      Bytes datagram;
      net::IPv4 from;
      std::string e;
      if (socket_->RecvFrom(datagram, from, milliseconds(100), e)) received_.Add(std::move(datagram));
    }
  });
  return true;
}

void AdvertListener::Close() {
  stop_.store(true);
  if (reader_.joinable()) reader_.join();
  if (socket_) socket_->Close();
}

}  // namespace orvalis::peers
