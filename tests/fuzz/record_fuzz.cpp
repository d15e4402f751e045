// parseServiceRecord over any bytes, without a Host. A record either yields
// nothing (or a ShortRead) or exactly the record's fields: a GAMEINFO of
// F7 30, length field equal to its size, size 43 + n + m (n, m: name and stat
// string fields with their zero bytes), the given uid, version and port.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "record_oracle.h"
#include "protocol/cursor.h"
#include "protocol/framing.h"
#include "protocol/record.h"

namespace {

using namespace orvalis;

constexpr std::int32_t kVersion = 0x1E;
constexpr std::uint16_t kPort = 6200;

using fuzz::checkGameInfo;
using fuzz::u32At;

void check(const Bytes& r, std::uint32_t uid) {
  std::optional<ServiceRecord> game;
  try {
    game = parseServiceRecord(r, uid, kPort, kVersion);
  } catch (const ShortRead&) {
    game.reset();
  }

  const std::optional<fuzz::RecordShape> shape = fuzz::expectedShape(r);
  FUZZ_CHECK(game.has_value() == shape.has_value());
  if (!game) return;
  const auto [n, m] = *shape;

  checkGameInfo(game->bytes, r, *shape, uid, kVersion, kPort);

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
