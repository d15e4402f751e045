#pragma once
// Fake game host and fake game client: real TCP peers on 127.0.0.1 that speak
// the join, the relay and the reconnect protocol from the other side. Tests,
// benchmarks and the demo world script them.
//
// Every peer runs its own reader threads; all accessors are thread-safe.
// Destructors stop every thread they started.

#include <array>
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
#include "util/result.h"

namespace orvalis::peers {

using std::chrono::milliseconds;
inline constexpr milliseconds kDefaultWait{5000};

// ---- lobby packets that the proxy never reads (its own ids are in
// protocol/packets.h)
namespace lobby {
inline constexpr std::uint8_t kPlayerInfo = 0x06;
inline constexpr std::uint8_t kGameLoadedOthers = 0x08;
inline constexpr std::uint8_t kSlotInfo = 0x09;
inline constexpr std::uint8_t kCountdownStart = 0x0A;
inline constexpr std::uint8_t kGameLoadedSelf = 0x23;
inline constexpr std::uint8_t kOutgoingAction = 0x26;
inline constexpr std::uint8_t kOutgoingKeepalive = 0x27;
inline constexpr std::uint8_t kMapCheck = 0x3D;
inline constexpr std::uint8_t kMapSize = 0x42;

// Slot status, and the download status of a player who has the map.
inline constexpr std::uint8_t kSlotOpen = 0;
inline constexpr std::uint8_t kSlotOccupied = 2;
inline constexpr std::uint8_t kHasMap = 100;
inline constexpr std::uint8_t kNoDownload = 255;
// MAPSIZE's flag: the player has the map.
inline constexpr std::uint8_t kMapSizeHave = 1;
// Game versions from this one on carry the map's SHA-1 in MAPCHECK.
inline constexpr std::int32_t kFirstVersionWithMapSha1 = 23;
}  // namespace lobby

// A player's address as the lobby packets carry it: family 2, the port in
// network order, the four address bytes, eight zero bytes.
struct PeerAddress {
  net::IPv4 addr{};
  std::uint16_t port = 0;
};
inline constexpr std::size_t kPeerAddressSize = 16;
[[nodiscard]] Bytes encodePeerAddress(const PeerAddress& a);
[[nodiscard]] std::optional<PeerAddress> parsePeerAddress(ByteView b);

// One slot of the lobby, nine bytes on the wire in this order.
struct Slot {
  std::uint8_t pid = 0;
  std::uint8_t downloadStatus = lobby::kNoDownload;
  std::uint8_t slotStatus = lobby::kSlotOpen;
  std::uint8_t computer = 0;
  std::uint8_t team = 0;
  std::uint8_t colour = 0;
  std::uint8_t race = 0x60;  // random, selectable
  std::uint8_t computerType = 1;
  std::uint8_t handicap = 100;
  friend bool operator==(const Slot&, const Slot&) = default;
};

struct SlotTable {
  std::vector<Slot> slots;
  std::uint32_t randomSeed = 0;
  std::uint8_t layoutStyle = 0;
  std::uint8_t playerSlots = 0;
  friend bool operator==(const SlotTable&, const SlotTable&) = default;
};
// Slot count, nine bytes a slot, random seed, layout style, player slots.
[[nodiscard]] Bytes encodeSlotTable(const SlotTable& t);
// The whole input must be one table.
[[nodiscard]] std::optional<SlotTable> parseSlotTable(ByteView b);
// A lobby of slotCount slots: the host's own player (pid 1, or 2 when the
// joiner is 1) in slot 0, computers in the next `computers` slots, the
// joiner in the slot after them, the rest open; two teams.
[[nodiscard]] SlotTable lobbySlots(std::uint8_t slotCount, std::uint8_t computers,
                                   std::uint8_t joinerPid);
[[nodiscard]] std::uint8_t hostPidBeside(std::uint8_t joinerPid);

// The builders and readers below are written here, apart from the client's
// own packet code (which shares only the length field with them): they are
// what the client's readers are tested against, so they must not share a
// fault with them.

// REQJOIN as the game client sends it.
struct JoinRequest {
  std::uint32_t hostCounter = 0;
  std::uint32_t entryKey = 0;
  std::uint16_t listenPort = 6112;
  std::uint32_t peerKey = 0;
  std::string name;
  std::uint16_t internalPort = 6112;
  net::IPv4 internalAddr = net::kLoopback;
  friend bool operator==(const JoinRequest&, const JoinRequest&) = default;
};
// Host counter, entry key, a zero byte, listen port, peer key, the name and
// its zero, four zero bytes, internal port, internal address.
[[nodiscard]] Bytes buildReqJoin(const JoinRequest& r);
[[nodiscard]] Bytes buildReqJoin(std::string_view name, std::uint32_t hostCounter,
                                 std::uint32_t entryKey);
// Only a REQJOIN of exactly that shape.
[[nodiscard]] std::optional<JoinRequest> parseReqJoin(ByteView p);

struct SlotInfoJoin {
  SlotTable table;
  std::uint8_t pid = 0;
  PeerAddress address;
};
// Table length, the table, the joiner's id, the joiner's address.
[[nodiscard]] Bytes buildSlotInfoJoin(const SlotInfoJoin& s);
// A two-slot lobby seating pid beside the host, address 127.0.0.1.
[[nodiscard]] Bytes buildSlotInfoJoin(std::uint8_t pid);
[[nodiscard]] std::optional<SlotInfoJoin> parseSlotInfoJoin(ByteView p);

// Join counter, id, name and its zero, 1 (16-bit), external and internal
// address.
[[nodiscard]] Bytes buildPlayerInfo(std::uint8_t pid, std::string_view name,
                                    const PeerAddress& external, const PeerAddress& internal);

struct MapCheck {
  std::string path;                   // e.g. Maps\Download\Arena.w3x
  std::uint32_t size = 0;             // bytes of the map file
  std::uint32_t crc32 = 0;            // CRC-32 of the map file
  std::uint32_t checksum = 0;         // the map's own checksum (also in the stat string)
  std::array<std::uint8_t, 20> sha1{};
  friend bool operator==(const MapCheck&, const MapCheck&) = default;
};
// 1 (32-bit), the path and its zero, size, CRC-32, checksum, and the SHA-1
// for versions that carry it.
[[nodiscard]] Bytes buildMapCheck(const MapCheck& m, std::int32_t war3Version);
[[nodiscard]] std::optional<MapCheck> parseMapCheck(ByteView p, std::int32_t war3Version);
// 1 (32-bit), the flag, the map's size: the client's answer to MAPCHECK.
[[nodiscard]] Bytes buildMapSize(std::uint8_t flag, std::uint32_t mapSize);
[[nodiscard]] Bytes buildSlotInfo(const SlotTable& t);
[[nodiscard]] Bytes buildCountdownStart();
[[nodiscard]] Bytes buildCountdownEnd();
[[nodiscard]] Bytes buildGameLoadedSelf();
[[nodiscard]] Bytes buildGameLoadedOthers(std::uint8_t pid);
// The client's answer to every INCOMING_ACTION: a byte, then the checksum
// of its game state.
[[nodiscard]] Bytes buildKeepalive(std::uint32_t checksum);

// One player's block inside the action data: id, 16-bit length, actions.
[[nodiscard]] Bytes playerActions(std::uint8_t pid, ByteView actions);
// The checksum an INCOMING_ACTION carries: the low 16 bits of the CRC-32
// of its action data.
[[nodiscard]] std::uint16_t actionChecksum(ByteView actionData);
// INCOMING_ACTION: send interval, and with any action data its checksum and
// the data (player blocks); without, the interval alone.
[[nodiscard]] Bytes buildIncomingAction(ByteView actionData, std::uint16_t interval = 100);
[[nodiscard]] Bytes buildIncomingAction2(ByteView actionData, std::uint16_t interval = 100);
// True when the packet's checksum matches its action data (or it has none).
[[nodiscard]] bool actionChecksumValid(ByteView packet);

// The game host's 12-byte GPS_INIT.
[[nodiscard]] Bytes buildHostGpsInit(std::uint16_t reconnectPort, std::uint32_t key,
                                     std::uint8_t numEmptyActions);
// A game packet with the given id carrying a sequence number (and some
// filler, so sizes vary from 12 to about 40 bytes).
[[nodiscard]] Bytes buildNumbered(std::uint8_t id, std::uint32_t seq);
// The sequence number of a packet made by buildNumbered with that id.
[[nodiscard]] std::optional<std::uint32_t> numberOf(ByteView packet, std::uint8_t id);
// The action data of one numbered action of the host's player (pid 1).
[[nodiscard]] Bytes numberedActionBytes(std::uint32_t seq, std::uint8_t pid = 1);
// The sequence number inside an INCOMING_ACTION made from
// buildIncomingAction(numberedActionBytes(n)), checksum checked.
[[nodiscard]] std::optional<std::uint32_t> actionNumberOf(ByteView packet);
// The numbers of those packets (numberOf with that id, or actionNumberOf), in
// the order they came; other packets are passed over.
[[nodiscard]] std::vector<std::uint32_t> numbersIn(const std::vector<Bytes>& packets, std::uint8_t id);
[[nodiscard]] std::vector<std::uint32_t> actionNumbersIn(const std::vector<Bytes>& packets);
// 0, 1, ... n-1: what a relay that lost, repeated and reordered nothing
// delivers of n numbered packets.
[[nodiscard]] std::vector<std::uint32_t> firstNumbers(std::uint32_t n);

// A record of packets that a test can wait on.
class PacketLog {
 public:
  void Add(Bytes packet);
  [[nodiscard]] std::vector<Bytes> All();
  [[nodiscard]] std::size_t Size();
  // When the first packet that arrived after `since` and satisfies pred
  // arrived, if one did.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> FirstAfter(
      std::chrono::steady_clock::time_point since, const std::function<bool(const Bytes&)>& pred);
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
  std::vector<std::chrono::steady_clock::time_point> times_;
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
  // The far end of the current connection, as the lobby tells the joiner.
  [[nodiscard]] PeerAddress Peer();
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

  Status Start();
  void Stop();
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] std::uint16_t ReconnectPort() const { return reconnectPort_; }
  [[nodiscard]] const FakeGameHostOptions& Options() const { return options_; }

  // The next game client that joined (its REQJOIN read), in join order.
  std::shared_ptr<HostSession> WaitForJoin(milliseconds limit = kDefaultWait);
  // Connections accepted on the join port so far, joined or not.
  [[nodiscard]] int Accepted();

  // While off, reconnect dials are refused.
  Status SetReconnectListening(bool on);
  // The reconnect port that GPS_INIT names from now on (0: the listener's
  // own), for a host reached through a relay.
  void AnnounceReconnectPort(std::uint16_t port);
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
  std::atomic<std::uint16_t> announcedReconnectPort_{0};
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

// ------------------------------------------------- a real host's lobby

struct LobbySetup {
  std::string hostName = "Host";  // the host's own player
  MapCheck map;
  std::int32_t war3Version = 26;
  std::uint8_t slots = 2;
  std::uint8_t computers = 0;
  std::uint8_t joinerPid = 2;
  std::uint32_t randomSeed = 0x2F9D51A3;
  milliseconds answerWait = kDefaultWait;  // for MAPSIZE and GAMELOADED_SELF
};

enum class LobbyResult {
  kSeated,      // the joiner has the map
  kNoMapSize,   // no MAPSIZE came in time
  kMissingMap,  // MAPSIZE named another size: the joiner would need a download
};

// SLOTINFOJOIN (the joiner seated, its address), PLAYERINFO of the host's
// player, MAPCHECK; then, once the client's MAPSIZE reports the map's size,
// SLOTINFO showing that the joiner has the map. These hosts send no maps.
LobbyResult OpenLobby(HostSession& s, const LobbySetup& setup);
// COUNTDOWN_START, the countdown, COUNTDOWN_END, the host's player loaded,
// and once the client's GAMELOADED_SELF came, the joiner loaded. False when
// it did not come in time.
bool StartGame(HostSession& s, const LobbySetup& setup, milliseconds countdown);

// ---------------------------------------------------------- game client

struct FakeGameClientOptions {
  // Answers the lobby and the game as the game client does: MAPSIZE to
  // MAPCHECK, GAMELOADED_SELF to COUNTDOWN_END, a keepalive to every
  // INCOMING_ACTION.
  bool answerLobby = false;
  std::uint32_t peerKey = 0x1D2C3B4A;
};

class FakeGameClient {
 public:
  explicit FakeGameClient(FakeGameClientOptions options = {}) : options_(options) {}
  ~FakeGameClient();
  FakeGameClient(const FakeGameClient&) = delete;
  FakeGameClient& operator=(const FakeGameClient&) = delete;

  // Connects to 127.0.0.1:port and starts recording what arrives; with
  // record false nothing is read until the caller calls Read.
  Status Connect(std::uint16_t port, bool record = true);
  // One packet, read on the caller's thread (only without recording).
  Result<Bytes> Read();
  void Send(ByteView packet);
  // A REQJOIN naming this client's own listen port, peer key and address.
  void SendReqJoin(std::string_view name, std::uint32_t hostCounter, std::uint32_t entryKey);
  [[nodiscard]] JoinRequest LastJoin();
  // The local port of the connection to the game (0 before Connect).
  [[nodiscard]] std::uint16_t LocalPort() const { return conn_ ? conn_->LocalPort() : 0; }
  // The lobby's answer to this packet, if it asks for one, is sent.
  void Answer(ByteView packet);
  PacketLog& Received() { return received_; }
  // While paused the recording reader reads nothing, as a game client that
  // hangs: what the other side sends waits in the socket buffers.
  void PauseReading(bool paused);
  // Waits until the other side ended the connection.
  bool WaitEnded(milliseconds limit = kDefaultWait);
  [[nodiscard]] bool Ended();
  void Close();

 private:
  FakeGameClientOptions options_;
  // The game client listens for other players on its own port.
  std::unique_ptr<net::TcpListener> gamePort_;
  std::shared_ptr<net::TcpConn> conn_;
  PacketLog received_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool paused_ = false;
  JoinRequest lastJoin_;
  std::thread reader_;
};

// What a game client needs from a GAMEINFO to join the game it advertises.
struct Advert {
  std::uint32_t uid;
  std::uint32_t entryKey;
  std::uint16_t port;
};

// The GAMEINFO advertising the named game, if the datagram is one.
[[nodiscard]] std::optional<Advert> parseAdvert(ByteView datagram, std::string_view name);

// Listens for LAN game advertisements (UDP, port 6112 by default) on all
// local addresses, as the game client does; receives only.
class AdvertListener {
 public:
  AdvertListener() = default;
  ~AdvertListener();
  AdvertListener(const AdvertListener&) = delete;
  AdvertListener& operator=(const AdvertListener&) = delete;

  Status Open(std::uint16_t port = 6112);
  PacketLog& Received() { return received_; }
  // The first GAMEINFO that names a bound join port (a game is advertised
  // with port 0 until its listener stands).
  std::optional<Bytes> WaitForJoinable(milliseconds limit = kDefaultWait);
  void Close();

 private:
  std::unique_ptr<net::UdpSocket> socket_;
  std::atomic<bool> stop_{false};
  PacketLog received_;
  std::thread reader_;
};

}  // namespace orvalis::peers
