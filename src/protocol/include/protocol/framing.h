#pragma once
// Cutting a byte stream into framed packets, and the stat-string decoding.
//
// Frame: header byte (0xF7 game packet, 0xF8 disconnect-protection packet),
// id byte, 16-bit little-endian total length including these four bytes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/bytes.h"

namespace orvalis {

// Any stream that can read exactly n bytes or fail with an error text.
template <class S>
concept ByteStream = requires(S& s, std::uint8_t* buf, std::size_t n, std::string& err) {
  { s.ReadFull(buf, n, err) } -> std::same_as<bool>;
};

struct PacketResult {
  Bytes packet;       // the whole packet, frame included; empty on failure
  std::string error;  // empty on success
  [[nodiscard]] bool ok() const { return error.empty(); }
};

inline constexpr std::size_t kFrameSize = 4;

// Reads exactly one framed packet. The header byte and id are not examined.
// A length field below 4 cannot frame a packet and is a read failure.
template <ByteStream S>
PacketResult readPacket(S& stream) {
  std::uint8_t frame[kFrameSize];
  std::string err;
  if (!stream.ReadFull(frame, kFrameSize, err)) return {{}, err.empty() ? "read failed" : err};
  const std::uint16_t length = readUint16LE(frame + 2);
  if (length < kFrameSize) {
    return {{}, "bad packet length " + std::to_string(length)};
  }
  Bytes packet(length);
  std::copy(frame, frame + kFrameSize, packet.begin());
  if (length > kFrameSize && !stream.ReadFull(packet.data() + kFrameSize, length - kFrameSize, err)) {
    return {{}, err.empty() ? "read failed" : err};
  }
  return {std::move(packet), {}};
}

// Any stream that can read what it has, at least one byte and up to n, or
// fail with an error text by returning 0.
template <class S>
concept ChunkStream = requires(S& s, std::uint8_t* buf, std::size_t n, std::string& err) {
  { s.ReadSome(buf, n, err) } -> std::same_as<std::size_t>;
};

// Cuts packets out of a stream with one read per burst: each read takes all
// the stream has (up to the buffer's room), and every whole packet in the
// buffer is handed out as a view into it, with no copy and no allocation.
// Reads the same packets, and fails the same way, as readPacket; but it
// reads ahead, so once a stream has a reader, only the reader may read it.
class PacketReader {
 public:
  // The largest packet a 16-bit length can frame fits whole.
  static constexpr std::size_t kBufferSize = 65536;

  PacketReader() : buf_(kBufferSize) {}

  // The next packet, valid until the next call. False with err on failure.
  template <ChunkStream S>
  bool Next(S& stream, ByteView& packet, std::string& err);

  // Forgets what was read ahead, for a new stream.
  void Reset() { begin_ = end_ = 0; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // first byte not handed out
  std::size_t end_ = 0;    // end of what was read
};

template <ChunkStream S>
bool PacketReader::Next(S& stream, ByteView& packet, std::string& err) {
  for (;;) {
    const std::size_t have = end_ - begin_;
    std::size_t need = kFrameSize;
    if (have >= kFrameSize) {
      const std::uint16_t length = readUint16LE(buf_.data() + begin_ + 2);
      if (length < kFrameSize) {
        err = "bad packet length " + std::to_string(length);
        return false;
      }
      if (have >= length) {
        packet = ByteView(buf_.data() + begin_, length);
        begin_ += length;
        return true;
      }
      need = length;
    }
    if (have == 0) {
      begin_ = end_ = 0;
    } else if (buf_.size() - begin_ < need) {
      std::memmove(buf_.data(), buf_.data() + begin_, have);
      begin_ = 0;
      end_ = have;
    }
    const std::size_t got = stream.ReadSome(buf_.data() + end_, buf_.size() - end_, err);
    if (got == 0) {
      if (err.empty()) err = "read failed";
      // As two exact reads, frame then rest, would report it: a stream
      // that ends inside either of them ends unexpectedly.
      if (err == "EOF" && have != 0 && have != kFrameSize) err = "unexpected EOF";
      return false;
    }
    end_ += got;
  }
}

// Undoes the stat-string encoding: every 8th byte (from 0) is a mask; data
// byte k of a group was stored plus one unless bit k of its mask is set.
[[nodiscard]] Bytes decodeStatString(ByteView encoded);

}  // namespace orvalis
