#include "peers/peers.h"

#include <algorithm>

#include <zlib.h>

#include "protocol/cursor.h"
#include "protocol/framing.h"
#include "protocol/packets.h"

namespace orvalis::peers {
namespace {

using namespace std::chrono_literals;

// How long a reconnect handler waits for the GPS_RECONNECT request.
constexpr auto kReconnectRequestWait = 5s;

// The two zero bytes hold the place of the length, which finished() fills in once the body is
// complete.
Bytes frame(std::uint8_t header, std::uint8_t id) { return Bytes{header, id, 0, 0}; }

// A fake peer's write whose failure needs no answer: a failed write leaves
// the connection cut, which its reader sees and ends on.
void writeUnchecked(net::TcpConn& conn, ByteView packet) { (void)conn.Write(packet); }

}  // namespace

// ------------------------------------------------------------- packets

namespace {

// Written little-endian, although the port right behind it in an address is big-endian.
constexpr std::uint16_t kAddressFamilyInet = 2;
constexpr std::size_t kSlotSize = 9;
// A slot table: count, the slots, seed (4), layout style, player slots.
constexpr std::size_t kSlotTableFixed = 1 + 4 + 1 + 1;
// PLAYERINFO's join counter, and the fixed word behind the name.
constexpr std::uint32_t kPlayerInfoCounter = 2;
constexpr std::uint16_t kPlayerInfoMarker = 1;
// The fixed first word of MAPCHECK and MAPSIZE.
constexpr std::uint32_t kMapWord = 1;
// Layout style "custom forces"; computers of normal strength; the id of
// the host's own player.
constexpr std::uint8_t kLayoutCustomForces = 1;
constexpr std::uint8_t kComputerNormal = 1;
constexpr std::uint8_t kHostPid = 1;

// High byte first, unlike the other numbers in these packets: 6112 is 0x17E0 and goes out as 17
// E0.
void appendPort(Bytes& p, std::uint16_t port) {
  p.push_back(static_cast<std::uint8_t>(port >> 8));
  p.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

// Has to be a builder's last step: payload() takes a packet only if its length field equals the
// whole size, the four frame bytes included.
Bytes finished(Bytes p) {
  setPacketLength(p);
  return p;
}

// A cursor on the payload of a game packet with this id whose length field
// is its size; nullopt for anything else.
std::optional<ByteCursor> payload(ByteView p, std::uint8_t id) {
  // The order of the tests matters: the length at bytes 2 and 3 is read only once four bytes are
  // known to be there.
  if (!isPacket(p, kGameHeader, id) || p.size() < 4 || readUint16LE(&p[2]) != p.size()) return std::nullopt;
  ByteCursor c(p);
  c.skip(4);
  return c;
}

// A zero-terminated string that must end inside the data.
std::optional<std::string> cstringIn(ByteCursor& c) {
  // The terminator is looked for before the cursor reads, so a string that runs to the end of the
  // packet without one gives nullopt.
  const ByteView rest = c.rest();
  if (std::find(rest.begin(), rest.end(), 0) == rest.end()) return std::nullopt;
  return toString(c.cstring());
}

}  // namespace

// Family (2 bytes), port (2), address (4), then zeros up to kPeerAddressSize. A default
// PeerAddress still carries the family, so parsePeerAddress accepts it.
Bytes encodePeerAddress(const PeerAddress& a) {
  Bytes b;
  append(b, littleEndianUint16(kAddressFamilyInet));
  appendPort(b, a.port);
  append(b, ByteView(a.addr.b));
  b.resize(kPeerAddressSize, 0);
  return b;
}

// Strict inverse of encodePeerAddress: another size, another family or a nonzero padding byte
// gives nullopt. The size is tested first, which keeps the fixed offsets below in range.
std::optional<PeerAddress> parsePeerAddress(ByteView b) {
  if (b.size() != kPeerAddressSize || readUint16LE(b.data()) != kAddressFamilyInet) return std::nullopt;
  if (std::any_of(b.begin() + 8, b.end(), [](std::uint8_t x) { return x != 0; })) return std::nullopt;
  PeerAddress a;
  // Big-endian, the reverse of appendPort: bytes 17 E0 give 0x17E0, which is 6112.
  a.port = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
  std::copy(b.begin() + 4, b.begin() + 8, a.addr.b.begin());
  return a;
}

// The count takes one byte, so a table may hold at most 255 slots. The order of the nine slot
// bytes has to match parseSlotTable.
Bytes encodeSlotTable(const SlotTable& t) {
  Bytes b;
  b.push_back(static_cast<std::uint8_t>(t.slots.size()));
  for (const Slot& s : t.slots) {
    append(b, Bytes{s.pid, s.downloadStatus, s.slotStatus, s.computer, s.team, s.colour, s.race,
                    s.computerType, s.handicap});
  }
  append(b, littleEndianUint32(t.randomSeed));
  b.push_back(t.layoutStyle);
  b.push_back(t.playerSlots);
  return b;
}

std::optional<SlotTable> parseSlotTable(ByteView b) {
  // The empty test protects the read of b[0]. The size must then fit the count exactly: two slots
  // need 7 + 9 * 2 = 25 bytes.
  if (b.empty() || b.size() != kSlotTableFixed + kSlotSize * b[0]) return std::nullopt;
  SlotTable t;
  for (std::size_t i = 0; i < b[0]; ++i) {
    const std::uint8_t* s = &b[1 + kSlotSize * i];
    t.slots.push_back({s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8]});
  }
  // First byte behind the slots. With two slots that is 19, so the seed is at 19 to 22, the layout
  // style at 23 and the player slots at 24.
  const std::size_t at = 1 + kSlotSize * b[0];
  t.randomSeed = readUint32LE(&b[at]);
  t.layoutStyle = b[at + 4];
  t.playerSlots = b[at + 5];
  return t;
}

// Keeps the two ids apart: joiner 2 leaves the host 1, while a joiner with id 1 moves the host to
// 2.
std::uint8_t hostPidBeside(std::uint8_t joinerPid) { return joinerPid == kHostPid ? kHostPid + 1 : kHostPid; }

// Fills slots in a fixed order: the host, the computers, the joiner, and the rest stay at the Slot
// defaults. With 4 slots, 1 computer and joiner 2 that is player 1, a computer, player 2 and one
// default slot. computers must be at most slotCount - 2, or the joiner gets no slot.
SlotTable lobbySlots(std::uint8_t slotCount, std::uint8_t computers, std::uint8_t joinerPid) {
  SlotTable t;
  t.randomSeed = 0x2F9D51A3;
  t.layoutStyle = kLayoutCustomForces;
  t.playerSlots = slotCount;
  for (std::uint8_t i = 0; i < slotCount; ++i) {
    Slot s;
    // The first half, rounded up, is team 0: of five slots, 0 to 2 are team 0 and 3 and 4 are team
    // 1.
    s.team = i < (slotCount + 1) / 2 ? 0 : 1;
    s.colour = i;
    if (i == 0) {
      s.pid = hostPidBeside(joinerPid);
      s.downloadStatus = lobby::kHasMap;
      s.slotStatus = lobby::kSlotOccupied;
    } else if (i <= computers) {
      s.downloadStatus = lobby::kHasMap;
      s.slotStatus = lobby::kSlotOccupied;
      s.computer = 1;
      s.computerType = kComputerNormal;
    } else if (i == computers + 1) {
      // The download status stays at its default here; OpenLobby sets it once the player has
      // confirmed the map's size.
      s.pid = joinerPid;
      s.slotStatus = lobby::kSlotOccupied;
    }
    t.slots.push_back(s);
  }
  return t;
}

// The name is the one part of variable length, with 15 body bytes before it and 10 after its
// terminator. It must not contain a zero byte, or parseReqJoin would end it early and refuse the
// rest. The internal port is little-endian here, not as in encodePeerAddress.
Bytes buildReqJoin(const JoinRequest& r) {
  Bytes p = frame(kGameHeader, game::kReqJoin);
  append(p, littleEndianUint32(r.hostCounter));
  append(p, littleEndianUint32(r.entryKey));
  p.push_back(0);
  append(p, littleEndianUint16(r.listenPort));
  append(p, littleEndianUint32(r.peerKey));
  append(p, r.name);
  p.push_back(0);
  append(p, littleEndianUint32(0));
  append(p, littleEndianUint16(r.internalPort));
  append(p, ByteView(r.internalAddr.b));
  return finished(std::move(p));
}

// Shorthand that leaves the ports and the internal address at the JoinRequest defaults and uses a
// fixed peer key, so equal arguments give equal bytes.
Bytes buildReqJoin(std::string_view name, std::uint32_t hostCounter, std::uint32_t entryKey) {
  JoinRequest r;
  r.name = std::string(name);
  r.hostCounter = hostCounter;
  r.entryKey = entryKey;
  r.peerKey = 0xA1B2C3D4;
  return buildReqJoin(r);
}

std::optional<JoinRequest> parseReqJoin(ByteView p) {
  auto c = payload(p, game::kReqJoin);
  // The fixed part before the name: two words (8), a zero byte (1), the listen port (2) and the
  // peer key (4) make 15.
  if (!c || c->remaining() < 15) return std::nullopt;
  JoinRequest r;
  r.hostCounter = c->u32();
  r.entryKey = c->u32();
  if (c->u8() != 0) return std::nullopt;
  r.listenPort = c->u16();
  r.peerKey = c->u32();
  auto name = cstringIn(*c);
  // Exactly a zero word (4), the internal port (2) and the address (4) must follow the name;
  // trailing bytes make the packet invalid.
  if (!name || c->remaining() != 10) return std::nullopt;
  r.name = *name;
  if (c->u32() != 0) return std::nullopt;
  r.internalPort = c->u16();
  const ByteView a = c->take(4);
  std::copy(a.begin(), a.end(), r.internalAddr.b.begin());
  return r;
}

Bytes buildSlotInfoJoin(const SlotInfoJoin& s) {
  Bytes p = frame(kGameHeader, game::kSlotInfoJoin);
  const Bytes table = encodeSlotTable(s.table);
  // The table's length goes first, so a reader can find the player id behind it without decoding
  // the slots.
  append(p, littleEndianUint16(static_cast<std::uint16_t>(table.size())));
  append(p, table);
  p.push_back(s.pid);
  append(p, encodePeerAddress(s.address));
  return finished(std::move(p));
}

// Smallest useful lobby: the host, the joiner and no computers, with a loopback address.
Bytes buildSlotInfoJoin(std::uint8_t pid) {
  return buildSlotInfoJoin({lobbySlots(2, 0, pid), pid, {net::kLoopback, 6112}});
}

std::optional<SlotInfoJoin> parseSlotInfoJoin(ByteView p) {
  auto c = payload(p, game::kSlotInfoJoin);
  if (!c || c->remaining() < 2) return std::nullopt;
  const std::uint16_t len = c->u16();
  // Settles the whole size at once, so the reads below stay inside the packet. For two slots len
  // is 25, followed by one id byte and the address.
  if (c->remaining() != len + 1u + kPeerAddressSize) return std::nullopt;
  SlotInfoJoin s;
  auto table = parseSlotTable(c->take(len));
  if (!table) return std::nullopt;
  s.table = *table;
  s.pid = c->u8();
  auto address = parsePeerAddress(c->take(kPeerAddressSize));
  if (!address) return std::nullopt;
  s.address = *address;
  return s;
}

// The external address comes before the internal one. Both are the same size and shape, so swapped
// arguments would still make a packet that parses.
Bytes buildPlayerInfo(std::uint8_t pid, std::string_view name, const PeerAddress& external,
                      const PeerAddress& internal) {
  Bytes p = frame(kGameHeader, lobby::kPlayerInfo);
  append(p, littleEndianUint32(kPlayerInfoCounter));
  p.push_back(pid);
  append(p, name);
  p.push_back(0);
  append(p, littleEndianUint16(kPlayerInfoMarker));
  append(p, encodePeerAddress(external));
  append(p, encodePeerAddress(internal));
  return finished(std::move(p));
}

Bytes buildMapCheck(const MapCheck& m, std::int32_t war3Version) {
  Bytes p = frame(kGameHeader, lobby::kMapCheck);
  append(p, littleEndianUint32(kMapWord));
  append(p, m.path);
  p.push_back(0);
  append(p, littleEndianUint32(m.size));
  append(p, littleEndianUint32(m.crc32));
  append(p, littleEndianUint32(m.checksum));
  // The digest exists only from this version on, so sender and reader must agree on war3Version.
  if (war3Version >= lobby::kFirstVersionWithMapSha1) append(p, ByteView(m.sha1));
  return finished(std::move(p));
}

std::optional<MapCheck> parseMapCheck(ByteView p, std::int32_t war3Version) {
  auto c = payload(p, lobby::kMapCheck);
  if (!c || c->remaining() < 4 || c->u32() != kMapWord) return std::nullopt;
  MapCheck m;
  auto path = cstringIn(*c);
  const bool sha1 = war3Version >= lobby::kFirstVersionWithMapSha1;
  // Three words (12 bytes) and, for newer versions, the digest. As the match is exact, a packet
  // built for a version on the other side of that limit is refused.
  if (!path || c->remaining() != 12u + (sha1 ? m.sha1.size() : 0u)) return std::nullopt;
  m.path = *path;
  m.size = c->u32();
  m.crc32 = c->u32();
  m.checksum = c->u32();
  if (sha1) {
    const ByteView h = c->take(m.sha1.size());
    std::copy(h.begin(), h.end(), m.sha1.begin());
  }
  return m;
}

// Always 13 bytes, with the flag at offset 8 and the size at offset 9, which is where OpenLobby
// reads it.
Bytes buildMapSize(std::uint8_t flag, std::uint32_t mapSize) {
  Bytes p = frame(kGameHeader, lobby::kMapSize);
  append(p, littleEndianUint32(kMapWord));
  p.push_back(flag);
  append(p, littleEndianUint32(mapSize));
  return finished(std::move(p));
}

// The same length and table as in SLOTINFOJOIN, but without the player id and address, for a
// player who already has them.
Bytes buildSlotInfo(const SlotTable& t) {
  Bytes p = frame(kGameHeader, lobby::kSlotInfo);
  const Bytes table = encodeSlotTable(t);
  append(p, littleEndianUint16(static_cast<std::uint16_t>(table.size())));
  append(p, table);
  return finished(std::move(p));
}

// These three have no body, so the finished packet is its four frame bytes with length 4.
Bytes buildCountdownStart() { return finished(frame(kGameHeader, lobby::kCountdownStart)); }
Bytes buildCountdownEnd() { return finished(frame(kGameHeader, game::kCountdownEnd)); }
Bytes buildGameLoadedSelf() { return finished(frame(kGameHeader, lobby::kGameLoadedSelf)); }

Bytes buildGameLoadedOthers(std::uint8_t pid) {
  Bytes p = frame(kGameHeader, lobby::kGameLoadedOthers);
  p.push_back(pid);
  return finished(std::move(p));
}

Bytes buildKeepalive(std::uint32_t checksum) {
  Bytes p = frame(kGameHeader, lobby::kOutgoingKeepalive);
  p.push_back(0);
  append(p, littleEndianUint32(checksum));
  return finished(std::move(p));
}

// The length counts the action bytes alone, not the three bytes in front of them, and has 16 bits,
// so actions may be at most 65535 bytes.
Bytes playerActions(std::uint8_t pid, ByteView actions) {
  Bytes b{pid};
  append(b, littleEndianUint16(static_cast<std::uint16_t>(actions.size())));
  append(b, actions);
  return b;
}

// Keeps the low half of the zlib CRC-32. The text 123456789 has the CRC 0xCBF43926, so its
// checksum is 0x3926. The inner call with Z_NULL returns zlib's start value.
std::uint16_t actionChecksum(ByteView actionData) {
  const uLong crc = ::crc32(::crc32(0L, Z_NULL, 0), actionData.data(), static_cast<uInt>(actionData.size()));
  return static_cast<std::uint16_t>(crc & 0xFFFF);
}

namespace {
Bytes actionPacket(std::uint8_t id, ByteView actionData, std::uint16_t interval) {
  Bytes p = frame(kGameHeader, id);
  append(p, littleEndianUint16(interval));
  // Without actions the checksum is left out as well, which makes a six-byte packet that
  // actionChecksumValid accepts.
  if (!actionData.empty()) {
    append(p, littleEndianUint16(actionChecksum(actionData)));
    append(p, actionData);
  }
  return finished(std::move(p));
}
}  // namespace

Bytes buildIncomingAction(ByteView actionData, std::uint16_t interval) {
  return actionPacket(game::kIncomingAction, actionData, interval);
}
Bytes buildIncomingAction2(ByteView actionData, std::uint16_t interval) {
  return actionPacket(game::kIncomingAction2, actionData, interval);
}

// The checksum sits at offset 6, behind the frame (4) and the interval (2), and covers everything
// from offset 8. Up to six bytes there is none to check; seven bytes hold half of one and fail.
// The packet's id is not tested, so callers do that first.
bool actionChecksumValid(ByteView p) {
  if (p.size() <= 6) return true;
  return p.size() >= 8 && readUint16LE(&p[6]) == actionChecksum(p.subspan(8));
}

// Comes to 12 bytes, where readLoop expects the client's own init to have 8. The key is what the
// client must present later, as handleReconnect finds the session by it.
Bytes buildHostGpsInit(std::uint16_t reconnectPort, std::uint32_t key, std::uint8_t numEmptyActions) {
  Bytes p = frame(kGpsHeader, gps::kInit);
  append(p, littleEndianUint16(reconnectPort));
  p.push_back(0);
  append(p, littleEndianUint32(key));
  p.push_back(numEmptyActions);
  return finished(std::move(p));
}

namespace {
Bytes numberedBody(std::uint32_t seq) {
  Bytes b;
  append(b, littleEndianUint32(seq));
  // Filler of 0..28 bytes derived from the number, checked on receipt.
  const std::size_t filler = seq % 29;
  // Length and content both follow from the number: 31 gives two filler bytes, 1F 20, and 255
  // gives 23 that begin FF 00 01, as the cast wraps.
  for (std::size_t i = 0; i < filler; ++i) b.push_back(static_cast<std::uint8_t>(seq + i));
  return b;
}

// Rebuilds the filler and compares it, so a body that was cut, extended or mixed with another one
// gives nullopt instead of a plausible number.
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

Bytes numberedActionBytes(std::uint32_t seq, std::uint8_t pid) { return playerActions(pid, numberedBody(seq)); }

Bytes buildNumbered(std::uint8_t id, std::uint32_t seq) {
  Bytes p = frame(kGameHeader, id);
  append(p, numberedBody(seq));
  return finished(std::move(p));
}

std::optional<std::uint32_t> numberOf(ByteView packet, std::uint8_t id) {
  if (!isPacket(packet, kGameHeader, id) || packet.size() < 4) return std::nullopt;
  return numberIn(packet.subspan(4));
}

std::optional<std::uint32_t> actionNumberOf(ByteView packet) {
  // interval, checksum, then one block: id, length, the numbered body
  if (!isPacket(packet, kGameHeader, game::kIncomingAction) || packet.size() < 11) return std::nullopt;
  // Eleven bytes come before the body: frame (4), interval (2), checksum (2), player id (1) and
  // block length (2). The block must reach the end of the packet, so one with two players' blocks
  // gives nullopt.
  if (!actionChecksumValid(packet) || readUint16LE(&packet[9]) != packet.size() - 11) return std::nullopt;
  return numberIn(packet.subspan(11));
}

// Packets that carry no valid number under this id are skipped. The rest keep their order and
// repeats, so a lost, doubled or reordered packet shows in the result.
std::vector<std::uint32_t> numbersIn(const std::vector<Bytes>& packets, std::uint8_t id) {
  std::vector<std::uint32_t> out;
  for (const Bytes& p : packets) {
    if (auto n = numberOf(p, id)) out.push_back(*n);
  }
  return out;
}

std::vector<std::uint32_t> actionNumbersIn(const std::vector<Bytes>& packets) {
  std::vector<std::uint32_t> out;
  for (const Bytes& p : packets) {
    if (auto n = actionNumberOf(p)) out.push_back(*n);
  }
  return out;
}

// Counts from zero: 3 gives 0, 1, 2, and 0 gives an empty list.
std::vector<std::uint32_t> firstNumbers(std::uint32_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// ----------------------------------------------------------- PacketLog

void PacketLog::Add(Bytes packet) {
  {
    std::lock_guard lock(mu_);
    packets_.push_back(std::move(packet));
    times_.push_back(std::chrono::steady_clock::now());
  }
  cv_.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> PacketLog::FirstAfter(
    std::chrono::steady_clock::time_point since, const std::function<bool(const Bytes&)>& pred) {
  std::lock_guard lock(mu_);
  for (auto i = static_cast<std::size_t>(std::upper_bound(times_.begin(), times_.end(), since) - times_.begin());
       i < packets_.size(); ++i) {
    if (pred(packets_[i])) return times_[i];
  }
  return std::nullopt;
}

// Returns a copy, so the caller can walk it while a reader thread goes on adding.
std::vector<Bytes> PacketLog::All() {
  std::lock_guard lock(mu_);
  return packets_;
}

std::size_t PacketLog::Size() {
  std::lock_guard lock(mu_);
  return packets_.size();
}

// The predicate sees the whole log, including packets from before the call, so there is no race
// between sending and starting to wait. It runs with the log locked and must not call back into
// this log. False means the limit passed.
bool PacketLog::WaitFor(const std::function<bool(const std::vector<Bytes>&)>& pred,
                        milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(packets_); });
}

bool PacketLog::WaitForSize(std::size_t n, milliseconds limit) {
  return WaitFor([n](const std::vector<Bytes>& all) { return all.size() >= n; }, limit);
}

// Finds the oldest match in the log, not the next arrival: a second call with the same id returns
// the same packet again.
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
  // Held through the write, so packets leave in the order they were numbered and none slips in
  // while resume is sending old ones again.
  std::lock_guard send(sendMu_);
  std::shared_ptr<net::TcpConn> conn;
  {
    std::lock_guard lock(mu_);
    // Only game packets are numbered, from 1. They are kept even while there is no connection, and
    // resume delivers them later.
    if (!packet.empty() && packet[0] == kGameHeader) {
      ++sentCount_;
      unacked_.emplace_back(sentCount_, Bytes(packet.begin(), packet.end()));
    }
    conn = conn_;
  }
  // Written after mu_ is released: a write can block, and the reader needs that lock to process
  // acknowledgements.
  if (conn) writeUnchecked(*conn, packet);
}

// Goes past the numbering and the resend store, so these bytes are lost if the connection is down.
// A whole game packet sent this way would put the client's count ahead of sentCount_.
void HostSession::SendRaw(ByteView bytes) {
  std::lock_guard send(sendMu_);
  std::shared_ptr<net::TcpConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (conn) writeUnchecked(*conn, bytes);
}

// While set, the count replaces the true one in every reconnect reply; nullopt restores the true
// count.
void HostSession::OverrideReconnectCount(std::optional<std::uint32_t> count) {
  std::lock_guard lock(mu_);
  replyCount_ = count;
}

void HostSession::Cut() {
  std::lock_guard lock(mu_);
  if (conn_) conn_->Close();
  conn_.reset();
  // The new generation tells the reader that its failed read came from this cut. Without it the
  // reader would set ended_, and the session would count as left instead of waiting for a
  // reconnect.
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

// Counts since the session began, not since the call, so a reconnect that has already happened
// satisfies it.
bool HostSession::WaitForReconnects(int n, milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return reconnects_ >= n; });
}

// Ends when the current connection fails or is closed by the client, not on Cut. A limit of zero
// makes it a plain query, and a later reconnect turns the answer back to false.
bool HostSession::WaitEnded(milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

// Game packets only, counting from the join request, so it is 1 before the player sends anything
// more.
std::uint32_t HostSession::ReceivedCount() {
  std::lock_guard lock(mu_);
  return receivedCount_;
}

// A default address while the session has no connection.
PeerAddress HostSession::Peer() {
  std::lock_guard lock(mu_);
  if (!conn_) return {};
  return {conn_->RemoteAddr(), conn_->RemotePort()};
}

std::size_t HostSession::Unacknowledged() {
  std::lock_guard lock(mu_);
  return unacked_.size();
}

void HostSession::startReader(std::shared_ptr<net::TcpConn> conn, std::uint64_t gen) {
  // The thread owns a reference to the session, so the session lives at least as long as its
  // reader.
  auto self = shared_from_this();
  host_->spawn([self, conn, gen] { self->readLoop(conn, gen); });
}

void HostSession::readLoop(std::shared_ptr<net::TcpConn> conn, std::uint64_t gen) {
  for (;;) {
    Result<Bytes> r = readPacket(*conn);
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
      const Bytes& p = *r;
      if (p[0] != kGpsHeader) {
        ++receivedCount_;
        if (host_->options_.echo) {
          writeUnchecked(*conn, p);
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
          const std::uint16_t announced = host_->announcedReconnectPort_;
          reply = buildHostGpsInit(announced ? announced : host_->reconnectPort_, key_,
                                   host_->options_.numEmptyActions);
        } else if (auto count = parseGpsCount(p, gps::kAck)) {
          std::erase_if(unacked_, [&](const auto& e) { return e.first <= *count; });
        }
      }
    }
    if (!reply.empty()) writeUnchecked(*conn, reply);
  }
}

void HostSession::resume(std::shared_ptr<net::TcpConn> conn, std::uint32_t clientReceived) {
  std::uint64_t gen;
  {
    // Send waits on this lock until the old packets are out. If 10 were sent and the client has 7,
    // it gets the reply, then 8, 9 and 10, and only then anything new.
    std::lock_guard send(sendMu_);
    std::vector<Bytes> resend;
    Bytes reply;
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->Close();
      std::erase_if(unacked_, [&](const auto& e) { return e.first <= clientReceived; });
      // Copied so that they can be written without mu_. They stay in unacked_ until acknowledged,
      // so a further break can send them once more.
      for (const auto& e : unacked_) resend.push_back(e.second);
      // The host's reply is the short form: frame and count.
      reply = Bytes{kGpsHeader, gps::kReconnect, 8, 0};
      append(reply, littleEndianUint32(replyCount_.value_or(receivedCount_)));
      conn_ = conn;
      // Retires the old connection's reader: whatever it still reads or fails on belongs to an
      // earlier generation and is dropped.
      gen = ++gen_;
      ended_ = false;
      ++reconnects_;
    }
    writeUnchecked(*conn, reply);
    for (const Bytes& p : resend) writeUnchecked(*conn, p);
  }
  cv_.notify_all();
  startReader(conn, gen);
}

// -------------------------------------------------------- FakeGameHost

FakeGameHost::FakeGameHost(FakeGameHostOptions options) : options_(options) {}

// The threads use this object through plain pointers, so they have to be joined before it goes
// away.
FakeGameHost::~FakeGameHost() { Stop(); }

Status FakeGameHost::Start() {
  auto listening = net::TcpListener::Listen(net::kLoopback, options_.port);
  if (!listening) return fail(listening.error());
  listener_ = std::move(*listening);
  // Read back from the listener because port 0 in the options lets the system choose a free one.
  port_ = listener_->Port();
  // Set up before the game port starts accepting, so reconnectPort_ is known before a session can
  // announce it.
  if (options_.gps) {
    auto reconnectListening = net::TcpListener::Listen(net::kLoopback, 0);
    if (!reconnectListening) return fail(reconnectListening.error());
    reconnectListener_ = std::move(*reconnectListening);
    reconnectPort_ = reconnectListener_->Port();
    net::TcpListener* rl = reconnectListener_.get();
    spawn([this, rl] { reconnectAcceptLoop(rl); });
  }
  net::TcpListener* l = listener_.get();
  spawn([this, l] { acceptLoop(l); });
  return {};
}

void FakeGameHost::Stop() {
  std::vector<std::shared_ptr<HostSession>> sessions;
  {
    std::lock_guard lock(mu_);
    // Set first, so that spawn starts no more threads and track closes connections that were
    // accepted at the last moment.
    stopped_ = true;
    sessions = sessions_;
  }
  cv_.notify_all();
  if (listener_) listener_->Close();
  if (reconnectListener_) reconnectListener_->Close();
  for (auto& s : sessions) s->Cut();
  // Threads are joined without mu_, because they may need it to finish. The loop ends when no
  // thread is left, which also makes a second call, such as the destructor's, have nothing to
  // join.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      for (auto& w : conns_) {
        // Closing also reaches connections without a session, such as one whose first packet is
        // still awaited; its blocked read would otherwise hold up the join.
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

// Takes mu_, so callers must not hold it. Once Stop has begun the function is dropped without
// being run. Finished threads stay in the list until Stop joins them.
void FakeGameHost::spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  threads_.emplace_back(std::move(fn));
}

// The references are weak, so tracking does not keep a finished connection alive; expired ones are
// cleared out on each call.
void FakeGameHost::track(const std::shared_ptr<net::TcpConn>& conn) {
  std::lock_guard lock(mu_);
  std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  conns_.push_back(conn);
  if (stopped_) conn->Close();
}

std::shared_ptr<HostSession> FakeGameHost::WaitForJoin(milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return sessions_.size() > handedOut_; })) return nullptr;
  // Each session is handed out once, in the order of the joins, even with several callers.
  return sessions_[handedOut_++];
}

int FakeGameHost::Accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

Status FakeGameHost::SetReconnectListening(bool on) {
  if (!on) {
    if (reconnectListener_) {
      reconnectListener_->Close();
      // Kept, not destroyed, because the accept loop still holds a plain pointer to it and may be
      // inside Accept.
      oldListeners_.push_back(std::move(reconnectListener_));
    }
    return {};
  }
  if (reconnectListener_) return {};
  // Reopens the same port number, since clients have already been told it in the init packet.
  auto listening = net::TcpListener::Listen(net::kLoopback, reconnectPort_);
  if (!listening) return fail(listening.error());
  reconnectListener_ = std::move(*listening);
  net::TcpListener* rl = reconnectListener_.get();
  spawn([this, rl] { reconnectAcceptLoop(rl); });
  return {};
}

void FakeGameHost::AnnounceReconnectPort(std::uint16_t port) { announcedReconnectPort_ = port; }

// Replaces what is left of an earlier setting; 0 turns faults off. Only well-formed requests use
// one up, and they do so before the key is looked at, so an unknown key counts too.
void FakeGameHost::FailNextReconnects(int n, ReconnectFault fault) {
  std::lock_guard lock(mu_);
  faultsLeft_ = n;
  fault_ = fault;
}

void FakeGameHost::acceptLoop(net::TcpListener* listener) {
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted) return;
    std::shared_ptr<net::TcpConn> conn = std::move(*accepted);
    track(conn);
    {
      std::lock_guard lock(mu_);
      ++accepted_;
    }
    cv_.notify_all();
    // The first packet is read on a thread of its own, so a client that connects and stays quiet
    // does not hold up the next one.
    spawn([this, conn] { handleJoin(conn); });
  }
}

void FakeGameHost::handleJoin(std::shared_ptr<net::TcpConn> conn) {
  Result<Bytes> r = readPacket(*conn);
  if (!r.ok()) return;
  std::shared_ptr<HostSession> s;
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    // Keys count up from the configured one, so with 100 the sessions get 100, 101, 102. Taking
    // the number under mu_ keeps two simultaneous joins from sharing a key.
    s.reset(new HostSession(this, options_.reconnectKey + static_cast<std::uint32_t>(sessions_.size())));
    // Lock order is the host first, then the session. Code that holds a session's lock must not
    // take the host's, or the two could deadlock.
    std::lock_guard sl(s->mu_);
    s->reqJoin_ = *r;
    s->receivedCount_ = 1;  // the REQJOIN is the client's first packet
    s->conn_ = conn;
    gen = s->gen_;
    sessions_.push_back(s);
  }
  cv_.notify_all();
  // Outside the block above because it ends in spawn, which takes mu_ itself.
  s->startReader(conn, gen);
}

void FakeGameHost::reconnectAcceptLoop(net::TcpListener* listener) {
  for (;;) {
    auto accepted = listener->Accept();
    if (!accepted) return;
    std::shared_ptr<net::TcpConn> conn = std::move(*accepted);
    track(conn);
    spawn([this, conn] { handleReconnect(conn); });
  }
}

void FakeGameHost::handleReconnect(std::shared_ptr<net::TcpConn> conn) {
  conn->SetReadDeadline(std::chrono::steady_clock::now() + kReconnectRequestWait);
  Result<Bytes> r = readPacket(*conn);
  // The 13 bytes are the frame (4), one byte that is not examined, the key at 5 and the client's
  // received count at 9.
  if (!r.ok() || r->size() != 13 || !isPacket(*r, kGpsHeader, gps::kReconnect)) {
    conn->Close();
    return;
  }
  // The connection now becomes the session's. With the deadline left in place, a player quiet for
  // longer than the request wait would be taken for gone.
  conn->SetReadDeadline(net::TcpConn::TimePoint::max());
  const std::uint32_t key = readUint32LE(&(*r)[5]);
  const std::uint32_t clientReceived = readUint32LE(&(*r)[9]);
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
          writeUnchecked(*conn, buildGpsAck(0));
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
  // Called without mu_, since resume starts a reader and so needs that lock through spawn.
  session->resume(conn, clientReceived);
}

// ------------------------------------------------- a real host's lobby

LobbyResult OpenLobby(HostSession& s, const LobbySetup& setup) {
  // Kept for the whole exchange: it is sent once before the map check and again with the joiner
  // marked as having the map.
  SlotTable table = lobbySlots(setup.slots, setup.computers, setup.joinerPid);
  table.randomSeed = setup.randomSeed;
  s.Send(buildSlotInfoJoin({table, setup.joinerPid, s.Peer()}));
  // The host's own player has no address of its own to offer: the joiner
  // already talks to it.
  const PeerAddress none{};
  s.Send(buildPlayerInfo(hostPidBeside(setup.joinerPid), setup.hostName, none, none));
  s.Send(buildMapCheck(setup.map, setup.war3Version));
  const auto mapSize = s.Received().WaitForPacket(kGameHeader, lobby::kMapSize, setup.answerWait);
  // Also the result when the player left during the wait, as the log cannot tell the two apart;
  // callers ask WaitEnded for that.
  if (!mapSize) return LobbyResult::kNoMapSize;
  // The size decides: an answer of another length, or with a size other than the offered map's,
  // means the player lacks this map.
  if (mapSize->size() != 13 || readUint32LE(&(*mapSize)[9]) != setup.map.size) return LobbyResult::kMissingMap;
  for (Slot& slot : table.slots) {
    if (slot.pid == setup.joinerPid) slot.downloadStatus = lobby::kHasMap;
  }
  s.Send(buildSlotInfo(table));
  return LobbyResult::kSeated;
}

bool StartGame(HostSession& s, const LobbySetup& setup, milliseconds countdown) {
  s.Send(buildCountdownStart());
  // The countdown is a wait for the player's end, so leaving cuts it short and no further start
  // packets go out.
  if (s.WaitEnded(countdown)) return false;
  s.Send(buildCountdownEnd());
  s.Send(buildGameLoadedOthers(hostPidBeside(setup.joinerPid)));
  // False for a player who left and for one who never reported in time; the caller can tell them
  // apart with WaitEnded.
  if (!s.Received().WaitForPacket(kGameHeader, lobby::kGameLoadedSelf, setup.answerWait)) return false;
  s.Send(buildGameLoadedOthers(setup.joinerPid));
  return true;
}

// ------------------------------------------------------ FakeGameClient

FakeGameClient::~FakeGameClient() { Close(); }

Status FakeGameClient::Connect(std::uint16_t port, bool record) {
  if (!gamePort_) {
    auto listening = net::TcpListener::Listen(net::kLoopback, 0);
    if (!listening) return fail(listening.error());
    gamePort_ = std::move(*listening);
  }
  auto dialed = net::TcpConn::Dial(net::kLoopback, port);
  if (!dialed) return fail(dialed.error());
  conn_ = std::move(*dialed);
  if (!record) return {};
  auto conn = conn_;
  reader_ = std::thread([this, conn] {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !paused_; });
      }
      Result<Bytes> r = readPacket(*conn);
      if (!r.ok()) break;
      if (options_.answerLobby) Answer(*r);
      received_.Add(std::move(*r));
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  });
  return {};
}

// Needs an earlier successful Connect, while Send does nothing without a connection.
Result<Bytes> FakeGameClient::Read() { return readPacket(*conn_); }

void FakeGameClient::Send(ByteView packet) {
  if (conn_) writeUnchecked(*conn_, packet);
}

void FakeGameClient::SendReqJoin(std::string_view name, std::uint32_t hostCounter,
                                 std::uint32_t entryKey) {
  JoinRequest r;
  r.hostCounter = hostCounter;
  r.entryKey = entryKey;
  r.listenPort = gamePort_ ? gamePort_->Port() : 0;
  r.peerKey = options_.peerKey;
  r.name = std::string(name);
  r.internalPort = r.listenPort;
  r.internalAddr = conn_ ? conn_->LocalAddr() : net::kLoopback;
  {
    // Stored before sending, so LastJoin already matches when the other end sees the request.
    std::lock_guard lock(mu_);
    lastJoin_ = r;
  }
  Send(buildReqJoin(r));
}

JoinRequest FakeGameClient::LastJoin() {
  std::lock_guard lock(mu_);
  return lastJoin_;
}

void FakeGameClient::Answer(ByteView p) {
  if (isPacket(p, kGameHeader, lobby::kMapCheck)) {
    // The size follows the path; the client has every map it is offered.
    ByteCursor c(p);
    c.skip(8);
    (void)c.cstring();
    // Sends back the size just offered, which is the value OpenLobby compares.
    if (c.remaining() >= 4) Send(buildMapSize(lobby::kMapSizeHave, c.u32()));
  } else if (isPacket(p, kGameHeader, game::kCountdownEnd)) {
    Send(buildGameLoadedSelf());
  } else if (isPacket(p, kGameHeader, game::kIncomingAction)) {
    // One keepalive for each INCOMING_ACTION; the second action packet type gets no answer.
    Send(buildKeepalive(0));
  }
}

void FakeGameClient::PauseReading(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
  }
  cv_.notify_all();
}

// Only the recording thread sets ended_, so after a Connect without record this waits out the
// limit.
bool FakeGameClient::WaitEnded(milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

bool FakeGameClient::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

void FakeGameClient::Close() {
  PauseReading(false);
  if (conn_) conn_->Close();
  if (gamePort_) gamePort_->Close();
  if (reader_.joinable()) reader_.join();
}

// ------------------------------------------------------ AdvertListener

AdvertListener::~AdvertListener() { Close(); }

std::optional<Advert> parseAdvert(ByteView d, std::string_view name) {
  if (!isPacket(d, kGameHeader, game::kGameInfo) || d.size() < 24) return std::nullopt;
  // The name starts at offset 20 and must match up to its terminator, so Arena does not match
  // Arena 2. A five-letter name needs at least 20 + 5 + 1 = 26 bytes.
  if (d.size() < 20 + name.size() + 1 || !std::equal(name.begin(), name.end(), d.begin() + 20) ||
      d[20 + name.size()] != 0)
    return std::nullopt;
  // The port is taken from the end of the packet, low byte first, so the parts between it and the
  // name need no parsing.
  return Advert{readUint32LE(&d[12]), readUint32LE(&d[16]),
                static_cast<std::uint16_t>(d[d.size() - 2] | (d[d.size() - 1] << 8))};
}

Status AdvertListener::Open(std::uint16_t port) {
  auto opened = net::UdpSocket::Open(net::kAnyAddress, port, /*reuse=*/true);
  if (!opened) return fail(opened.error());
  socket_ = std::move(*opened);
  reader_ = std::thread([this] {
    while (!stop_.load()) {
      // A failed receive is tried again, like an empty one, until Close.
      auto got = socket_->RecvFrom(milliseconds(100));
      if (got.ok() && got->has_value()) received_.Add(std::move((*got)->data));
    }
  });
  return {};
}

// Joinable means that the port in the last two bytes is not zero. Adverts received before the call
// count as well, and the oldest match is returned.
std::optional<Bytes> AdvertListener::WaitForJoinable(milliseconds limit) {
  std::optional<Bytes> found;
  received_.WaitFor(
      [&found](const std::vector<Bytes>& all) {
        for (const Bytes& p : all) {
          if (isPacket(p, kGameHeader, game::kGameInfo) && p.size() >= 2 && readUint16LE(&p[p.size() - 2]) != 0) {
            found = p;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

void AdvertListener::Close() {
  stop_.store(true);
  // The thread is joined before the socket closes, because it uses socket_ until it sees stop_;
  // that takes about 100 ms at most.
  if (reader_.joinable()) reader_.join();
  if (socket_) socket_->Close();
}

}  // namespace orvalis::peers
