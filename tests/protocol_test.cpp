/*
 * Checks packet framing, the stat string decoder, the byte cursor and the packet builders and
 * parsers against bytes written out by hand. Two in-memory streams drive the framing: one gives
 * exactly what is asked or fails and feeds readPacket, the other gives partial reads and feeds
 * PacketReader. The frames used here have a header byte, an id and a little-endian length that
 * counts these four bytes too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/cursor.h"
#include "protocol/framing.h"
#include "protocol/packets.h"
#include "support/succeeded.h"

namespace orvalis {
namespace {

// A byte stream over memory that records how much was consumed.
struct MemoryStream {
  Bytes data;
  std::size_t pos = 0;
  // A short read fails and still uses up what was left, so after an error pos stands at the end. A
  // full read moves pos by exactly n, which shows how far readPacket went.
  Status ReadFull(std::uint8_t* buf, std::size_t n) {
    if (data.size() - pos < n) {
      pos = data.size();
      return fail("unexpected EOF");
    }
    std::copy(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n), buf);
    pos += n;
    return {};
  }
};

TEST(ReadPacket, FramesPacketsAndStopsAtTheirEnd) {
  // Frames of 4 and 9 bytes are followed by one stray 0xAA. Positions 4 and then 13 out of 14 show
  // that the length field sets a packet's end and that nothing behind it is read.
  MemoryStream s{{0xF7, 0x01, 0x04, 0x00, 0xF7, 0x0F, 0x09, 0x00, 1, 2, 3, 4, 5, 0xAA}};
  auto first = readPacket(s);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, (Bytes{0xF7, 0x01, 0x04, 0x00}));
  EXPECT_EQ(s.pos, 4u);
  auto second = readPacket(s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (Bytes{0xF7, 0x0F, 0x09, 0x00, 1, 2, 3, 4, 5}));
  EXPECT_EQ(s.pos, 13u);
}

// Lengths 3 and 0 are refused because a frame can't be shorter than its own four header bytes,
// even where more bytes follow.
TEST(ReadPacket, FailuresReturnNoPacket) {
  struct Case {
    const char* what;
    Bytes stream;
  };
  const Case cases[] = {
      {"frame cut after 6 of 9 bytes", {0xF7, 0x0F, 0x09, 0x00, 1, 2}},
      {"frame header cut", {0xF7, 0x0F}},
      {"empty stream", {}},
      {"length 3", {0xF7, 0x0F, 0x03, 0x00, 1, 2, 3}},
      {"length 0", {0xF7, 0x0F, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    MemoryStream s{c.stream};
    auto r = readPacket(s);
    EXPECT_FALSE(r.ok()) << c.what;
  }
}

TEST(ReadPacket, AnyHeaderByteIsFramed) {
  MemoryStream s{{0x00, 0x42, 0x05, 0x00, 0x99}};
  auto r = readPacket(s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Bytes{0x00, 0x42, 0x05, 0x00, 0x99}));
}

// A stream that gives its bytes in chunks of the given sizes, as a socket
// gives whatever has arrived.
struct ChunkStream {
  Bytes data;
  std::vector<std::size_t> chunks;
  std::size_t pos = 0, next = 0, reads = 0;
  // An empty chunk list sets no limit beyond n and the data left. Otherwise the sizes repeat in a
  // cycle, so {4, 5} yields at most 4, 5, 4, 5 bytes. The call that meets the end counts in reads
  // as well.
  Result<std::size_t> ReadSome(std::uint8_t* buf, std::size_t n) {
    ++reads;
    if (pos == data.size()) return fail("EOF");
    std::size_t take = std::min(n, data.size() - pos);
    if (!chunks.empty()) take = std::min(take, chunks[next++ % chunks.size()]);
    std::copy_n(data.begin() + static_cast<long>(pos), take, buf);
    pos += take;
    return take;
  }
};

// The size must be at least 4 to hold the header. Payload bytes depend on position and id, so
// misplaced bytes show: byte 4 of packetOf(2, 9) is 4 * 7 + 2 = 30.
Bytes packetOf(std::uint8_t id, std::size_t size) {
  Bytes p(size);
  p[0] = kGameHeader;
  p[1] = id;
  for (std::size_t i = 4; i < size; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + id);
  setPacketLength(p);
  return p;
}

TEST(PacketReader, HandsOutWholePacketsHowEverTheStreamIsCut) {
  // A 65535-byte packet behind a small one: it can't start at the front of
  // the buffer, so the reader must move it there.
  const std::vector<Bytes> packets = {packetOf(1, 4), packetOf(2, 9), packetOf(3, 65535), packetOf(4, 40),
                                      packetOf(5, 1000)};
  Bytes stream;
  for (const Bytes& p : packets) append(stream, p);
  const std::vector<std::size_t> cuts[] = {{}, {1}, {3}, {4, 5}, {7, 1, 2}, {65536}, {65533, 9}};
  for (const auto& chunks : cuts) {
    ChunkStream s{stream, chunks};
    PacketReader reader;
    for (const Bytes& want : packets) {
      Result<ByteView> got = reader.Next(s);
      ASSERT_TRUE(got.ok()) << got.error() << " (chunks " << (chunks.empty() ? 0 : chunks[0]) << ")";
      EXPECT_EQ(Bytes(got->begin(), got->end()), want);
    }
    EXPECT_EQ(ErrorOf(reader.Next(s)), "EOF");
  }
}

// The 50 packets take 20 to 69 bytes each, 2225 in all, and the stream offers them in one read.
// Later calls must be served from the buffer; a read per packet would raise the count.
TEST(PacketReader, ReadsOncePerBurst) {
  Bytes burst;
  for (int i = 0; i < 50; ++i) append(burst, packetOf(static_cast<std::uint8_t>(i), 20 + i));
  ChunkStream s{burst, {}};
  PacketReader reader;
  for (int i = 0; i < 50; ++i) {
    Result<ByteView> p = reader.Next(s);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ((*p)[1], i);
  }
  EXPECT_EQ(s.reads, 1u);
}

TEST(PacketReader, FailsAsReadPacketDoes) {
  struct Case {
    const char* what;
    Bytes stream;
    const char* error;
  };
  const Case cases[] = {
      {"empty stream", {}, "EOF"},
      {"frame header cut", {0xF7, 0x0F}, "unexpected EOF"},
      {"frame without its rest", {0xF7, 0x0F, 0x09, 0x00}, "EOF"},
      {"frame cut after 6 of 9 bytes", {0xF7, 0x0F, 0x09, 0x00, 1, 2}, "unexpected EOF"},
      {"length 3", {0xF7, 0x0F, 0x03, 0x00, 1, 2, 3}, "bad packet length 3"},
      {"length 0", {0xF7, 0x0F, 0x00, 0x00}, "bad packet length 0"},
  };
  // Data that ends before a frame or right after its four header bytes gives the stream's own EOF;
  // an end inside either part gives unexpected EOF. Cutting the stream into single bytes must not
  // change the error.
  for (const auto& c : cases) {
    for (const std::vector<std::size_t>& chunks : {std::vector<std::size_t>{}, std::vector<std::size_t>{1}}) {
      ChunkStream s{c.stream, chunks};
      PacketReader reader;
      EXPECT_EQ(ErrorOf(reader.Next(s)), c.error) << c.what;
    }
  }
}

// Every eighth byte, from the first on, is a mask for the seven behind it: where its bit is clear,
// the decoded byte is one less. Mask 0x06 has bits 1 and 2 set, so 0x41 and 0x42 stay and 0x44
// becomes 0x43. A zero byte wraps to 0xFF.
TEST(DecodeStatString, Masks) {
  struct Case {
    Bytes in, out;
  };
  Bytes seventeen(17, 0x01);
  Bytes fourteen(14, 0x00);
  const Case cases[] = {
      {{}, {}},
      {{0xFF}, {}},
      {{0x00, 0x02, 0x04}, {0x01, 0x03}},
      {{0x06, 0x41, 0x42, 0x44}, {0x41, 0x42, 0x43}},
      {{0x01, 0x00}, {0xFF}},  // bit 0 is never consulted
      {seventeen, fourteen},   // positions 0, 8 and 16 are masks
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeStatString(c.in), c.out) << toHex(c.in);
  }
}

// The terminator is consumed but not returned. Without one, the string is all that is left, and
// empty input gives an empty string, not an error.
TEST(ByteCursor, ZeroTerminatedStrings) {
  struct Case {
    Bytes in;
    Bytes value;
    std::size_t left;
  };
  const Case cases[] = {
      {{0x61, 0x62, 0x00, 0x63}, {0x61, 0x62}, 1},
      {{0x61, 0x62}, {0x61, 0x62}, 0},
      {{0x00}, {}, 0},
      {{}, {}, 0},
  };
  for (const auto& c : cases) {
    ByteCursor cur(c.in);
    auto v = cur.cstring();
    EXPECT_EQ(Bytes(v.begin(), v.end()), c.value) << toHex(c.in);
    EXPECT_EQ(cur.remaining(), c.left) << toHex(c.in);
  }
}

TEST(ByteCursor, FixedWidthReadsFailLoudlyButTakeDoesNot) {
  Bytes data{1, 2, 3};
  ByteCursor cur(data);
  EXPECT_THROW(cur.u32(), ShortRead);
  EXPECT_EQ(cur.position(), 0u);  // a failed read consumes nothing
  EXPECT_EQ(cur.u16(), 0x0201);
  EXPECT_EQ(cur.take(4).size(), 1u);
  EXPECT_EQ(cur.take(4).size(), 0u);
  EXPECT_THROW(cur.u8(), ShortRead);
}

// Lengths follow from the parts: START_LAG for two ids has 4 header bytes, a count and five bytes
// per id, 4 + 1 + 2 * 5 = 15.
TEST(Packets, BuiltBytes) {
  struct Case {
    const char* what;
    Bytes built, want;
  };
  const Case cases[] = {
      {"DECREATEGAME uid 5", buildDecreateGame(5), {0xF7, 0x33, 0x08, 0x00, 0x05, 0x00, 0x00, 0x00}},
      {"LEAVEGAME 100", buildLeaveGame(100), {0xF7, 0x21, 0x08, 0x00, 100, 0, 0, 0}},
      {"chat lobby", buildChatFromHost(3, false, "hi"),
       {0xF7, 0x0F, 11, 0, 1, 3, 3, 0x10, 'h', 'i', 0}},
      {"chat in game", buildChatFromHost(3, true, "hi"),
       {0xF7, 0x0F, 15, 0, 1, 3, 3, 0x20, 0, 0, 0, 0, 'h', 'i', 0}},
      {"STOP_LAG", buildStopLag(7), {0xF7, 0x11, 9, 0, 7, 0x60, 0xEA, 0, 0}},
      {"START_LAG", buildStartLag({2, 4}),
       {0xF7, 0x10, 15, 0, 2, 2, 0x60, 0xEA, 0, 0, 4, 0x60, 0xEA, 0, 0}},
      {"GPS_INIT", buildGpsInit(), {0xF8, 1, 8, 0, 1, 0, 0, 0}},
      {"GPS_ACK", buildGpsAck(0x01020304), {0xF8, 3, 8, 0, 4, 3, 2, 1}},
      {"GPS_RECONNECT", buildGpsReconnect(2, 0xAABBCCDD, 9),
       {0xF8, 2, 13, 0, 2, 0xDD, 0xCC, 0xBB, 0xAA, 9, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(toHex(c.built), toHex(c.want)) << c.what;
}

TEST(Packets, ParsedFromTheGameHost) {
  // The port bytes 0x39 0x30 are 0x3039 = 12345, and the key starts at offset 7, little-endian
  // too. The 0xEE between them reaches no checked field.
  Bytes init{0xF8, 1, 12, 0, 0x39, 0x30, 0xEE, 4, 3, 2, 1, 5};
  auto parsed = parseGpsInit(init);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->reconnectPort, 12345);
  EXPECT_EQ(parsed->reconnectKey, 0x01020304u);
  EXPECT_EQ(parsed->numEmptyActions, 5);
  init.push_back(0);
  EXPECT_FALSE(parseGpsInit(init)) << "wrong length is ignored";

  EXPECT_EQ(parseGpsCount(Bytes{0xF8, 3, 8, 0, 7, 0, 0, 0}, gps::kAck), 7u);
  EXPECT_FALSE(parseGpsCount(Bytes{0xF8, 3, 9, 0, 7, 0, 0, 0, 0}, gps::kAck));
  EXPECT_FALSE(parseGpsCount(Bytes{0xF8, 2, 8, 0, 7, 0, 0, 0}, gps::kAck));

  // slot table of length 2, pid at offset 8
  EXPECT_EQ(parseSlotInfoJoinPid(Bytes{0xF7, 4, 9, 0, 2, 0, 0xAA, 0xBB, 6}), 6);
  // The pid would be at 6 + 2 = 8, just past the end of this packet. The next packet ends inside
  // the table length itself.
  EXPECT_FALSE(parseSlotInfoJoinPid(Bytes{0xF7, 4, 8, 0, 2, 0, 0xAA, 0xBB}));
  EXPECT_FALSE(parseSlotInfoJoinPid(Bytes{0xF7, 4, 5, 0, 2}));
}

}  // namespace
}  // namespace orvalis
