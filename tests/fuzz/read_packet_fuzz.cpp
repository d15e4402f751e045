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
  bool ReadFull(std::uint8_t* buf, std::size_t n, std::string& err) {
    if (pos == size) {
      err = "EOF";
      return false;
    }
    if (size - pos < n) {
      pos = size;
      err = "unexpected EOF";
      return false;
    }
    std::memcpy(buf, data + pos, n);
    pos += n;
    return true;
  }
};

// Gives at most the next chunk's size per read, as a socket gives what came.
struct ChunkedStream {
  const std::uint8_t* data;
  std::size_t size;
  std::vector<std::size_t> chunks;
  std::size_t pos = 0, next = 0;
  std::size_t ReadSome(std::uint8_t* buf, std::size_t n, std::string& err) {
    if (pos == size) {
      err = "EOF";
      return 0;
    }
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
      if (!r.packet.empty()) std::abort();
      finalError = r.error;
      break;
    }
    if (r.packet.size() < 4 || r.packet.size() != orvalis::readUint16LE(&r.packet[2])) std::abort();
    if (s.pos - start != r.packet.size()) std::abort();
    if (std::memcmp(r.packet.data(), data + start, r.packet.size()) != 0) std::abort();
    packets.push_back(std::move(r.packet));
  }

  // Chunk sizes 1 to 256 from the first bytes (a 0 ends the list); the whole
  // input is still the stream.
  ChunkedStream c{data, size, {}};
  for (std::size_t i = 0; i < size && i < 8 && data[i] != 0; ++i) c.chunks.push_back(data[i]);
  orvalis::PacketReader reader;
  std::size_t n = 0;
  for (;;) {
    orvalis::ByteView p;
    std::string err;
    if (!reader.Next(c, p, err)) {
      if (n != packets.size() || err != finalError) std::abort();
      break;
    }
    if (n >= packets.size() || !std::equal(p.begin(), p.end(), packets[n].begin(), packets[n].end())) std::abort();
    ++n;
  }
  return 0;
}
