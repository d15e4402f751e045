/*
 * Moves a position through a byte view, handing out parts of it without copying, so they last only
 * as long as the underlying data. Reads go through take() or check the remaining length first,
 * which keeps the position within the data.
 */
#include "protocol/cursor.h"

#include <algorithm>
#include <string>

namespace orvalis {
namespace {

[[noreturn]] void shortRead(std::size_t want, std::size_t at, std::size_t left) {
  throw ShortRead("read of " + std::to_string(want) + " bytes at offset " + std::to_string(at) +
                  " with only " + std::to_string(left) + " left");
}

}  // namespace

ByteView ByteCursor::take(std::size_t n) {
  n = std::min(n, remaining());
  ByteView out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::uint8_t ByteCursor::u8() {
  // Thrown before the position moves, so a caller that catches it finds the cursor where it was.
  if (remaining() < 1) shortRead(1, pos_, remaining());
  return data_[pos_++];
}

std::uint16_t ByteCursor::u16() {
  if (remaining() < 2) shortRead(2, pos_, remaining());
  std::uint16_t v = readUint16LE(data_.data() + pos_);
  pos_ += 2;
  return v;
}

std::uint32_t ByteCursor::u32() {
  if (remaining() < 4) shortRead(4, pos_, remaining());
  std::uint32_t v = readUint32LE(data_.data() + pos_);
  pos_ += 4;
  return v;
}

ByteView ByteCursor::cstring() {
  ByteView field = cstringField();
  if (!field.empty() && field.back() == 0) return field.first(field.size() - 1);
  return field;
}

ByteView ByteCursor::cstringField() {
  ByteView left = rest();
  auto zero = std::find(left.begin(), left.end(), std::uint8_t{0});
  // The count includes the zero byte: for 61 62 00 63, three bytes are taken and cstring() returns
  // 61 62.
  std::size_t n = zero == left.end() ? left.size() : static_cast<std::size_t>(zero - left.begin()) + 1;
  return take(n);
}

}  // namespace orvalis
