// Host::addGame over any service record. A record either yields no game or a
// game whose GAMEINFO is exactly the record's fields rewritten: F7 30, length
// field equal to its size, size 43 + n + m (n, m: name and stat string fields
// with their zero bytes), our uid as host counter. Every call draws the next
// uid, whatever the outcome.
//
// One Host serves the whole run. It never binds a join port (portCount 0)
// and advertises to no interface; scripts/fuzz.sh runs it in a private
// network namespace all the same.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "record_oracle.h"
#include "host/host.h"
#include "protocol/framing.h"
#include "web/bot_tables.h"

namespace {

using namespace orvalis;

constexpr std::int32_t kVersion = 0x1E;
ManualClock* clock_;
std::shared_ptr<Host> host;
std::uint32_t calls = 0;

Bytes knownGoodRecord() {
  Bytes r = {0xF7, 0x30, 0, 0, 127, 0, 0, 1};
  for (int i = 0; i < 16; ++i) r.push_back(static_cast<std::uint8_t>(i + 1));  // product..host counter
  r.insert(r.end(), {1, 2, 3, 4});  // entry key
  r.insert(r.end(), {'g', 0, 0});   // name, one byte
  for (int group = 0; group < 2; ++group) {
    r.push_back(0xFF);
    for (int i = 0; i < 7; ++i) r.push_back('a');
  }
  r.push_back(0);
  for (int i = 0; i < 20; ++i) r.push_back(static_cast<std::uint8_t>(i + 1));
  r.insert(r.end(), {0xE0, 0x17});
  return r;
}

using fuzz::checkGameInfo;
using fuzz::u32At;

void checkGame(const Bytes& r, const std::shared_ptr<const GameInfo>& game, std::uint32_t uid) {
  // Where the record says a game must come out, and what it must read.
  const std::optional<fuzz::RecordShape> shape = fuzz::expectedShape(r);
  FUZZ_CHECK((game != nullptr) == shape.has_value());
  if (!game) return;
  const auto [n, m] = *shape;

  checkGameInfo(game->bytes, r, *shape, uid, kVersion, host->ServerPort());

  FUZZ_CHECK(game->UID == uid);
  FUZZ_CHECK(game->HostCounter == u32At(r, 16));
  FUZZ_CHECK(std::memcmp(game->RemoteAddr.b.data(), &r[4], 4) == 0);
  FUZZ_CHECK(game->RemotePort == readUint16LE(&r[45 + n + m]));
  FUZZ_CHECK(game->Gamename == std::string(reinterpret_cast<const char*>(&r[24]), n - 1));
  const std::uint32_t total = u32At(r, 25 + n + m), open = u32At(r, 37 + n + m);
  FUZZ_CHECK(game->SlotsTotal == static_cast<std::int32_t>(total));
  FUZZ_CHECK(game->SlotsTaken == static_cast<std::int32_t>(total - open));
  FUZZ_CHECK(game->UseSessionKey == GetThirdPartyBot(game->RemoteAddr.String()).empty());
  FUZZ_CHECK(host->GetGame(uid) == game);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  clock_ = new ManualClock();
  HostOptions options;
  options.clock = clock_;
  options.portCount = 0;
  options.listInterfaces = []() -> Result<std::vector<net::Interface>> { return std::vector<net::Interface>{}; };
  auto created = NewHost(kVersion, "fuzz", 1, std::move(options));
  FUZZ_CHECK(created.ok());
  host = std::move(created).value();
  host->SetNoBroadcast(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes record(data, data + size);
  // The frame's bytes are never read, so FF n there asks for a name longer
  // by n * 300 bytes: enough take the GAMEINFO past what 16 bits can count.
  if (size >= 24 && data[0] == 0xFF) {
    record.insert(record.begin() + 24, static_cast<std::size_t>(data[1]) * 300, 'x');
  }

  checkGame(record, host->addGame(record), ++calls);
  // The next uid is the next number even after a record that failed.
  const Bytes good = knownGoodRecord();
  checkGame(good, host->addGame(good), ++calls);

  // Out of the table again, so that the run neither grows nor looks to the
  // leak check as if it leaked.
  clock_->Advance(std::chrono::minutes(2));
  host->SetGames({});
  return 0;
}
