// The disconnect-protection side of the remote read loop: the parsers of the
// game host's GPS_INIT, GPS_ACK, GPS_RECONNECT and SLOTINFOJOIN over any
// packet, and the resend buffer's accounting over any sequence of events.
// The buffer must always hold exactly the game client's packets after the
// highest count the host has confirmed (clipped to what was sent), in order.
//
// Input: a sequence of events, one byte each plus its arguments:
//   0 the game client sends a packet      1 GPS_INIT [port 2][x][key 4][num]
//   2 GPS_ACK near the sent count [d]     3 GPS_RECONNECT reply near it [d]
//   4 any packet from the host [len][bytes]
#include <algorithm>
#include <cstdint>
#include <vector>

#include "connection/gps_buffer.h"
#include "fuzz_check.h"
#include "protocol/packets.h"

namespace {

using namespace orvalis;

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool more() const { return pos < size; }
  std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
  Bytes take(std::size_t n) {
    n = std::min(n, size - pos);
    Bytes out(data + pos, data + pos + n);
    pos += n;
    return out;
  }
};

// The parsers against the packet layouts, on an exactly sized copy so that a
// read past the end is caught.
void checkParsers(const Bytes& p) {
  const bool gps = p.size() >= 2 && p[0] == kGpsHeader;

  const auto init = parseGpsInit(p);
  FUZZ_CHECK(init.has_value() == (gps && p[1] == gps::kInit && p.size() == 12));
  if (init) {
    FUZZ_CHECK(init->reconnectPort == readUint16LE(&p[4]));
    FUZZ_CHECK(init->reconnectKey == readUint32LE(&p[7]));
    FUZZ_CHECK(init->numEmptyActions == p[11]);
  }
  for (std::uint8_t id : {gps::kReconnect, gps::kAck, gps::kInit}) {
    const auto count = parseGpsCount(p, id);
    FUZZ_CHECK(count.has_value() == (gps && p[1] == id && p.size() == 8));
    if (count) FUZZ_CHECK(*count == readUint32LE(&p[4]));
  }
  const auto pid = parseSlotInfoJoinPid(p);
  const bool long_enough = p.size() >= 6 && p.size() >= readUint16LE(&p[4]) + std::size_t{7};
  FUZZ_CHECK(pid.has_value() == long_enough);
  if (pid) FUZZ_CHECK(*pid == p[6 + readUint16LE(&p[4])]);
}

struct Model {
  std::int64_t total = 1;  // the REQJOIN counts
  std::int64_t floor = 1;  // packets up to this one are not held
  bool gproxy = false;
  std::vector<std::int64_t> buffer;  // numbers of the held packets

  void send() {
    ++total;
    if (gproxy) {
      buffer.push_back(total);
    } else {
      floor = total;
    }
  }
  // What Connection::unqueuePackets does with the host's count.
  void unqueue(std::uint32_t count) {
    const auto held = static_cast<std::int64_t>(buffer.size());
    const std::int64_t k = acknowledgedPackets(total, held, count);
    FUZZ_CHECK(k >= 0 && k <= held);
    buffer.erase(buffer.begin(), buffer.begin() + k);
    floor = std::max(floor, std::min<std::int64_t>(count, total));
    check();
  }
  void check() const {
    FUZZ_CHECK(static_cast<std::int64_t>(buffer.size()) == total - floor);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      FUZZ_CHECK(buffer[i] == floor + 1 + static_cast<std::int64_t>(i));
    }
  }
  // A count a little below or above what was sent, where the accounting
  // has its edges.
  std::uint32_t near(std::uint8_t d) const {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(0, total - 128 + d));
  }
};

Bytes countPacket(std::uint8_t id, std::uint32_t count) {
  Bytes p = {kGpsHeader, id, 8, 0};
  append(p, littleEndianUint32(count));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  Model m;
  while (in.more()) {
    const int op = in.byte() % 5;
    switch (op) {
      case 0:
        m.send();
        m.check();
        break;
      case 1: {
        Bytes p = {kGpsHeader, gps::kInit, 12, 0};
        append(p, in.take(8));
        p.resize(12);
        checkParsers(p);
        if (parseGpsInit(p)) m.gproxy = true;
        break;
      }
      case 2:
      case 3: {
        const std::uint8_t id = op == 2 ? gps::kAck : gps::kReconnect;
        const std::uint32_t count = m.near(in.byte());
        const Bytes p = id == gps::kAck ? buildGpsAck(count) : countPacket(id, count);
        checkParsers(p);
        const auto parsed = parseGpsCount(p, id);
        FUZZ_CHECK(parsed == count);
        m.unqueue(*parsed);
        break;
      }
      default: {
        const Bytes p = in.take(in.byte());
        checkParsers(p);
        if (auto count = parseGpsCount(p, gps::kAck)) m.unqueue(*count);
        break;
      }
    }
  }
  return 0;
}
