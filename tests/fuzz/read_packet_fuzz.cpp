// readPacket over an arbitrary byte stream: every packet returned is exactly
// as long as its length field says, lies within the input, and the packets
// returned plus what is left never exceed the input.
//
// PacketReader over the same stream, handed out in chunks whose sizes the
// input's first bytes choose: the same packets in the same order, and the
// same failure text at the end, as readPacket.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/framing.h"

namespace {

struct Stream {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  orvalis::Status ReadFull(std::uint8_t* buf, std::size_t n) {
    if (pos == size) return orvalis::fail("EOF");
    if (size - pos < n) {
      pos = size;
      return orvalis::fail("unexpected EOF");
    }
    std::memcpy(buf, data + pos, n);
    pos += n;
    return {};
  }
};

// Gives at most the next chunk's size per read, as a socket gives what came.
struct ChunkedStream {
  const std::uint8_t* data;
  std::size_t size;
  std::vector<std::size_t> chunks;
  std::size_t pos = 0, next = 0;
  orvalis::Result<std::size_t> ReadSome(std::uint8_t* buf, std::size_t n) {
    if (pos == size) return orvalis::fail("EOF");
    std::size_t take = std::min({n, size - pos, chunks.empty() ? size : chunks[next++ % chunks.size()]});
    std::memcpy(buf, data + pos, take);
    pos += take;
    return take;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Stream s{data, size};
  std::vector<orvalis::Bytes> packets;
  std::string finalError;
  for (;;) {
    const std::size_t start = s.pos;
    auto r = orvalis::readPacket(s);
    if (!r.ok()) {
      finalError = r.error();
      break;
    }
    const orvalis::Bytes& packet = *r;
    if (packet.size() < 4 || packet.size() != orvalis::readUint16LE(&packet[2])) std::abort();
    if (s.pos - start != packet.size()) std::abort();
    if (std::memcmp(packet.data(), data + start, packet.size()) != 0) std::abort();
    packets.push_back(std::move(*r));
  }

  // Chunk sizes 1 to 256 from the first bytes (a 0 ends the list); the whole
  // input is still the stream.
  ChunkedStream c{data, size, {}};
  for (std::size_t i = 0; i < size && i < 8 && data[i] != 0; ++i) c.chunks.push_back(data[i]);
  orvalis::PacketReader reader;
  std::size_t n = 0;
  for (;;) {
    orvalis::Result<orvalis::ByteView> p = reader.Next(c);
    if (!p.ok()) {
      if (n != packets.size() || p.error() != finalError) std::abort();
      break;
    }
    if (n >= packets.size() || !std::equal(p->begin(), p->end(), packets[n].begin(), packets[n].end())) std::abort();
    ++n;
  }
  return 0;
}
