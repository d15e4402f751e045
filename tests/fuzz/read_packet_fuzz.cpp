// readPacket over an arbitrary byte stream: every packet returned is exactly
// as long as its length field says, lies within the input, and the packets
// returned plus what is left never exceed the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/framing.h"

namespace {

struct Stream {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool ReadFull(std::uint8_t* buf, std::size_t n, std::string& err) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Stream s{data, size};
  for (;;) {
    const std::size_t start = s.pos;
    auto r = orvalis::readPacket(s);
    if (!r.ok()) {
      if (!r.packet.empty()) std::abort();
      break;
    }
    if (r.packet.size() < 4 || r.packet.size() != orvalis::readUint16LE(&r.packet[2])) std::abort();
    if (s.pos - start != r.packet.size()) std::abort();
    if (std::memcmp(r.packet.data(), data + start, r.packet.size()) != 0) std::abort();
  }
  return 0;
}
