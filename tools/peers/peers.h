#pragma once
// Fake game host and fake game client: real TCP peers on 127.0.0.1 that speak
// the join, the relay and the reconnect protocol from the other side. Tests,
// benchmarks and the demo world script them.
//
// Every peer runs its own reader threads; all accessors are thread-safe.
// Destructors stop every thread they started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "protocol/bytes.h"

namespace orvalis::peers {

using std::chrono::milliseconds;
inline constexpr milliseconds kDefaultWait{5000};

// ---- packets the peers build

// REQJOIN as the game client sends it: host counter, entry key, the client
// fields, the name with its zero byte, and the trailing client fields.
[[nodiscard]] Bytes buildReqJoin(std::string_view name, std::uint32_t hostCounter,
                                 std::uint32_t entryKey);
// SLOTINFOJOIN with a slot table of slotTableLen bytes and the player's id.
[[nodiscard]] Bytes buildSlotInfoJoin(std::uint8_t pid, std::size_t slotTableLen = 9);
[[nodiscard]] Bytes buildCountdownEnd();
// INCOMING_ACTION with send interval 100 and the given action bytes.
[[nodiscard]] Bytes buildIncomingAction(ByteView actions);
[[nodiscard]] Bytes buildIncomingAction2(ByteView actions);
// The game host's 12-byte GPS_INIT.
[[nodiscard]] Bytes buildHostGpsInit(std::uint16_t reconnectPort, std::uint32_t key,
                                     std::uint8_t numEmptyActions);
// A game packet with the given id carrying a sequence number (and some
// filler, so sizes vary from 12 to about 40 bytes).
[[nodiscard]] Bytes buildNumbered(std::uint8_t id, std::uint32_t seq);
// The sequence number of a packet made by buildNumbered with that id.
[[nodiscard]] std::optional<std::uint32_t> numberOf(ByteView packet, std::uint8_t id);
// The sequence number carried inside an INCOMING_ACTION made from
// buildIncomingAction(numbered action bytes).
[[nodiscard]] std::optional<std::uint32_t> actionNumberOf(ByteView packet);
[[nodiscard]] Bytes numberedActionBytes(std::uint32_t seq);

// A record of packets that a test can wait on.
class PacketLog {
 public:
  void Add(Bytes packet);
  [[nodiscard]] std::vector<Bytes> All();
  [[nodiscard]] std::size_t Size();
  // Waits until pred holds over everything recorded so far; false on timeout.
  bool WaitFor(const std::function<bool(const std::vector<Bytes>&)>& pred,
               milliseconds limit = kDefaultWait);
  bool WaitForSize(std::size_t n, milliseconds limit = kDefaultWait);
  // The first recorded packet with this header and id.
  std::optional<Bytes> WaitForPacket(std::uint8_t header, std::uint8_t id,
                                     milliseconds limit = kDefaultWait);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> packets_;
};

// ------------------------------------------------------------ game host

struct FakeGameHostOptions {
  std::uint16_t port = 0;               // 0: ephemeral
  bool gps = false;                     // answers GPS_INIT and speaks reconnect
  std::uint32_t reconnectKey = 0x5EC0DE01;
  std::uint8_t numEmptyActions = 2;
  int ackEvery = 1;                     // acknowledge every n-th client packet; 0: never
  bool echo = false;                    // sends every client game packet straight back
};

// How the reconnect listener mistreats the next attempts.
enum class ReconnectFault { kCloseAtOnce, kWrongReply, kSilent };

class FakeGameHost;

// One joined game client as the game host sees it.
class HostSession : public std::enable_shared_from_this<HostSession> {
 public:
  // The REQJOIN exactly as it arrived.
  [[nodiscard]] Bytes ReqJoin();
  // Packets from the client after the REQJOIN, in order, all but 0xF8 ones
  // (which are counted separately, as the client's packet count skips them).
  PacketLog& Received() { return received_; }
  // Disconnect-protection packets (0xF8) from the client.
  PacketLog& ReceivedGps() { return receivedGps_; }

  // Sends a game packet: counted and kept until the client acknowledges it;
  // while the connection is cut it waits for the reconnect.
  void Send(ByteView packet);
  // Sends bytes as they are, outside the bookkeeping; dropped while cut.
  void SendRaw(ByteView bytes);
  // Cuts the connection; the session stays ready for a reconnect.
  void Cut();
  // Answers reconnects with this count instead of the true one, as a host
  // that lost packets would.
  void OverrideReconnectCount(std::optional<std::uint32_t> count);

  [[nodiscard]] bool Connected();
  [[nodiscard]] bool GpsActive();
  [[nodiscard]] int Reconnects();
  bool WaitForReconnects(int n, milliseconds limit = kDefaultWait);
  // Waits until the peer ended the current connection (not a Cut).
  bool WaitEnded(milliseconds limit = kDefaultWait);
  // Client packets received (0xF8 ones aside), the REQJOIN included.
  [[nodiscard]] std::uint32_t ReceivedCount();
  // Own game packets not yet acknowledged.
  [[nodiscard]] std::size_t Unacknowledged();

 private:
  friend class FakeGameHost;
  HostSession(FakeGameHost* host, std::uint32_t key) : host_(host), key_(key) {}
  void startReader(std::shared_ptr<net::TcpConn> conn, std::uint64_t gen);
  void readLoop(std::shared_ptr<net::TcpConn> conn, std::uint64_t gen);
  // Installs a reconnected connection: replies, resends, reads.
  void resume(std::shared_ptr<net::TcpConn> conn, std::uint32_t clientReceived);

  FakeGameHost* host_;
  const std::uint32_t key_;
  PacketLog received_;
  PacketLog receivedGps_;

  std::mutex sendMu_;  // orders whole sends and resends; taken before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes reqJoin_;
  std::shared_ptr<net::TcpConn> conn_;
  std::uint64_t gen_ = 0;
  bool gps_ = false;
  bool ended_ = false;
  int reconnects_ = 0;
  std::uint32_t receivedCount_ = 0;
  std::uint32_t sentCount_ = 0;
  std::optional<std::uint32_t> replyCount_;
  std::vector<std::pair<std::uint32_t, Bytes>> unacked_;
};

class FakeGameHost {
 public:
  explicit FakeGameHost(FakeGameHostOptions options = {});
  ~FakeGameHost();
  FakeGameHost(const FakeGameHost&) = delete;
  FakeGameHost& operator=(const FakeGameHost&) = delete;

  bool Start(std::string& err);
  void Stop();
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] std::uint16_t ReconnectPort() const { return reconnectPort_; }
  [[nodiscard]] const FakeGameHostOptions& Options() const { return options_; }

  // The next game client that joined (its REQJOIN read), in join order.
  std::shared_ptr<HostSession> WaitForJoin(milliseconds limit = kDefaultWait);
  // Connections accepted on the join port so far, joined or not.
  [[nodiscard]] int Accepted();

  // While off, reconnect dials are refused.
  bool SetReconnectListening(bool on, std::string& err);
  // The next n reconnect attempts meet this fault.
  void FailNextReconnects(int n, ReconnectFault fault);

 private:
  friend class HostSession;
  void spawn(std::function<void()> fn);
  void track(const std::shared_ptr<net::TcpConn>& conn);
  void acceptLoop(net::TcpListener* listener);
  void reconnectAcceptLoop(net::TcpListener* listener);
  void handleJoin(std::shared_ptr<net::TcpConn> conn);
  void handleReconnect(std::shared_ptr<net::TcpConn> conn);

  FakeGameHostOptions options_;
  std::uint16_t port_ = 0;
  std::uint16_t reconnectPort_ = 0;
  std::unique_ptr<net::TcpListener> listener_;
  std::unique_ptr<net::TcpListener> reconnectListener_;
  std::vector<std::unique_ptr<net::TcpListener>> oldListeners_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  int accepted_ = 0;
  std::size_t handedOut_ = 0;
  int faultsLeft_ = 0;
  ReconnectFault fault_ = ReconnectFault::kCloseAtOnce;
  std::vector<std::shared_ptr<HostSession>> sessions_;
  std::vector<std::weak_ptr<net::TcpConn>> conns_;
  std::vector<std::shared_ptr<net::TcpConn>> silent_;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------- game client

class FakeGameClient {
 public:
  FakeGameClient() = default;
  ~FakeGameClient();
  FakeGameClient(const FakeGameClient&) = delete;
  FakeGameClient& operator=(const FakeGameClient&) = delete;

  // Connects to 127.0.0.1:port and starts recording what arrives; with
  // record false nothing is read until the caller calls Read.
  bool Connect(std::uint16_t port, std::string& err, bool record = true);
  // One packet, read on the caller's thread (only without recording).
  bool Read(Bytes& packet, std::string& err);
  void Send(ByteView packet);
  void SendReqJoin(std::string_view name, std::uint32_t hostCounter, std::uint32_t entryKey);
  PacketLog& Received() { return received_; }
  // Waits until the other side ended the connection.
  bool WaitEnded(milliseconds limit = kDefaultWait);
  [[nodiscard]] bool Ended();
  void Close();

 private:
  std::shared_ptr<net::TcpConn> conn_;
  PacketLog received_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::thread reader_;
};

// Listens for LAN game advertisements (UDP, port 6112 by default) on all
// local addresses, as the game client does; receives only.
class AdvertListener {
 public:
  AdvertListener() = default;
  ~AdvertListener();
  AdvertListener(const AdvertListener&) = delete;
  AdvertListener& operator=(const AdvertListener&) = delete;

  bool Open(std::string& err, std::uint16_t port = 6112);
  PacketLog& Received() { return received_; }
  void Close();

 private:
  std::unique_ptr<net::UdpSocket> socket_;
  std::atomic<bool> stop_{false};
  PacketLog received_;
  std::thread reader_;
};

}  // namespace orvalis::peers
