#pragma once
// A read cursor over one packet or record. Reads never step outside the data:
// Take() gives what is left when fewer bytes remain, while the fixed-width
// integer reads throw ShortRead, which a caller catches per record.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "protocol/bytes.h"

namespace orvalis {

class ShortRead : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ByteCursor {
 public:
  explicit ByteCursor(ByteView data) : data_(data) {}

  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] ByteView rest() const { return data_.subspan(pos_); }

  // The next n bytes, or all that is left when fewer remain.
  ByteView take(std::size_t n);
  void skip(std::size_t n) { (void)take(n); }

  // Fixed-width little-endian reads; throw ShortRead when the data is short.
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();

  // A zero-terminated string: the bytes up to the first zero byte, which is
  // consumed but not returned. Without a zero byte, everything that is left.
  ByteView cstring();
  // Like cstring(), but the field as read: the value plus its zero byte
  // when there was one.
  ByteView cstringField();

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace orvalis
