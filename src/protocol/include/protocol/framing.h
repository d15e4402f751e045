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
#include "util/result.h"

namespace orvalis {

// Any stream that can read exactly n bytes or fail with an error text.
template <class S>
concept ByteStream = requires(S& s, std::uint8_t* buf, std::size_t n) {
  { s.ReadFull(buf, n) } -> std::same_as<Status>;
};

inline constexpr std::size_t kFrameSize = 4;

namespace framing_detail {
// A stream's failure as a read failure of its own: a stream that gives no
// reason still says that the read failed.
inline Error readFailure(const std::string& text) { return fail(text.empty() ? "read failed" : text); }
}  // namespace framing_detail

// Reads exactly one framed packet, the frame included. The header byte and
// id are not examined. A length field below 4 cannot frame a packet and is a
// read failure.
template <ByteStream S>
Result<Bytes> readPacket(S& stream) {
  std::uint8_t frame[kFrameSize];
  if (Status r = stream.ReadFull(frame, kFrameSize); !r) return framing_detail::readFailure(r.error());
  const std::uint16_t length = readUint16LE(frame + 2);
  if (length < kFrameSize) return fail("bad packet length " + std::to_string(length));
  Bytes packet(length);
  std::copy(frame, frame + kFrameSize, packet.begin());
  if (length > kFrameSize) {
    if (Status r = stream.ReadFull(packet.data() + kFrameSize, length - kFrameSize); !r) {
      return framing_detail::readFailure(r.error());
    }
  }
  return packet;
}

// Any stream that can read what it has, at least one byte and up to n, or
// fail with an error text.
template <class S>
concept ChunkStream = requires(S& s, std::uint8_t* buf, std::size_t n) {
  { s.ReadSome(buf, n) } -> std::same_as<Result<std::size_t>>;
};

// Cuts packets out of a stream with one read per burst: each read takes all
// the stream has (up to the buffer's room), and every whole packet in the
// buffer is handed out as a view into it, with no copy and no allocation.
// Reads the same packets, and fails the same way, as readPacket; but it
// reads ahead, so once a stream has a reader, only the reader may read it.
// The buffer is taken at the first read: a reader that never reads (that of
// a connection turned away before its relay began) costs nothing.
class PacketReader {
 public:
  // The largest packet a 16-bit length can frame fits whole.
  static constexpr std::size_t kBufferSize = 65536;

  // The next packet, valid until the next call.
  template <ChunkStream S>
  Result<ByteView> Next(S& stream);

  // Forgets what was read ahead, for a new stream.
  void Reset() { begin_ = end_ = 0; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // first byte not handed out
  std::size_t end_ = 0;    // end of what was read
};

template <ChunkStream S>
Result<ByteView> PacketReader::Next(S& stream) {
  if (buf_.empty()) buf_.resize(kBufferSize);
  for (;;) {
    const std::size_t have = end_ - begin_;
    std::size_t need = kFrameSize;
    if (have >= kFrameSize) {
      const std::uint16_t length = readUint16LE(buf_.data() + begin_ + 2);
      if (length < kFrameSize) return fail("bad packet length " + std::to_string(length));
      if (have >= length) {
        const ByteView packet(buf_.data() + begin_, length);
        begin_ += length;
        return packet;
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
    const Result<std::size_t> got = stream.ReadSome(buf_.data() + end_, buf_.size() - end_);
    if (!got) {
      // As two exact reads, frame then rest, would report it: a stream
      // that ends inside either of them ends unexpectedly.
      if (got.error() == "EOF" && have != 0 && have != kFrameSize) return fail("unexpected EOF");
      return framing_detail::readFailure(got.error());
    }
    end_ += *got;
  }
}

// Undoes the stat-string encoding: every 8th byte (from 0) is a mask; data
// byte k of a group was stored plus one unless bit k of its mask is set.
[[nodiscard]] Bytes decodeStatString(ByteView encoded);

}  // namespace orvalis
