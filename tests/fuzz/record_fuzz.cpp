// parseServiceRecord over any bytes, without a Host. A record either yields
// nothing (or a ShortRead) or exactly the record's fields: a GAMEINFO of
// F7 30, length field equal to its size, size 43 + n + m (n, m: name and stat
// string fields with their zero bytes), the given uid, version and port.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "protocol/cursor.h"
#include "protocol/framing.h"
#include "protocol/record.h"

namespace {

using namespace orvalis;

constexpr std::int32_t kVersion = 0x1E;
constexpr std::uint16_t kPort = 6200;

std::uint32_t u32At(const Bytes& b, std::size_t at) { return readUint32LE(&b[at]); }

// Length of a zero-terminated field starting at `at`, zero included; 0 when
// no zero byte follows.
std::size_t fieldLength(const Bytes& r, std::size_t at) {
  for (std::size_t i = at; i < r.size(); ++i) {
    if (r[i] == 0) return i - at + 1;
  }
  return 0;
}

void check(const Bytes& r, std::uint32_t uid) {
  std::optional<ServiceRecord> game;
  try {
    game = parseServiceRecord(r, uid, kPort, kVersion);
  } catch (const ShortRead&) {
    game.reset();
  }

  bool valid = r.size() >= 24;
  std::size_t n = 0, m = 0;
  if (valid) {
    n = fieldLength(r, 24);
    valid = n != 0 && 25 + n < r.size();
  }
  if (valid) {
    m = fieldLength(r, 25 + n);
    const std::size_t encoded = m - 1;
    valid = m != 0 && encoded - (encoded + 7) / 8 >= 13 && r.size() >= 47 + n + m &&
            43 + n + m <= 0xFFFF;
  }
  FUZZ_CHECK(game.has_value() == valid);
  if (!game) return;

  const Bytes& out = game->bytes;
  FUZZ_CHECK(out.size() == 43 + n + m);
  FUZZ_CHECK(out[0] == 0xF7 && out[1] == 0x30);
  FUZZ_CHECK(readUint16LE(&out[2]) == out.size());
  FUZZ_CHECK(std::memcmp(&out[4], &r[8], 4) == 0);                  // product
  FUZZ_CHECK(u32At(out, 8) == static_cast<std::uint32_t>(kVersion));
  FUZZ_CHECK(u32At(out, 12) == uid);                                 // host counter
  FUZZ_CHECK(std::memcmp(&out[16], &r[20], 4 + n + 1 + m + 20) == 0);  // entry key .. uptime
  FUZZ_CHECK(readUint16LE(&out[out.size() - 2]) == kPort);

  FUZZ_CHECK(game->HostCounter == u32At(r, 16));
  FUZZ_CHECK(std::memcmp(game->RemoteAddr.data(), &r[4], 4) == 0);
  FUZZ_CHECK(game->RemotePort == readUint16LE(&r[45 + n + m]));
  FUZZ_CHECK(game->Gamename == std::string(reinterpret_cast<const char*>(&r[24]), n - 1));
  FUZZ_CHECK(game->SlotsTotal == u32At(r, 25 + n + m));
  FUZZ_CHECK(game->SlotsOpen == u32At(r, 37 + n + m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes record(data, data + size);
  // The frame's bytes are never read, so FF n there asks for a name longer
  // by n * 300 bytes: enough to take the GAMEINFO past what 16 bits can count.
  if (size >= 24 && data[0] == 0xFF) {
    record.insert(record.begin() + 24, static_cast<std::size_t>(data[1]) * 300, 'x');
  }
  const std::uint32_t uid = size >= 4 ? readUint32LE(data) : 1;
  check(record, uid);
  return 0;
}
