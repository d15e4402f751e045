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

std::uint32_t u32At(const Bytes& b, std::size_t at) { return readUint32LE(&b[at]); }

// Length of a zero-terminated field starting at `at`, zero included; 0 when
// no zero byte follows.
std::size_t fieldLength(const Bytes& r, std::size_t at) {
  for (std::size_t i = at; i < r.size(); ++i) {
    if (r[i] == 0) return i - at + 1;
  }
  return 0;
}

void checkGame(const Bytes& r, const std::shared_ptr<const GameInfo>& game, std::uint32_t uid) {
  // Where the record says a game must come out, and what it must read.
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
  FUZZ_CHECK((game != nullptr) == valid);
  if (!game) return;

  const Bytes& out = game->bytes;
  FUZZ_CHECK(out.size() == 43 + n + m);
  FUZZ_CHECK(out[0] == 0xF7 && out[1] == 0x30);
  FUZZ_CHECK(readUint16LE(&out[2]) == out.size());
  FUZZ_CHECK(std::memcmp(&out[4], &r[8], 4) == 0);                  // product
  FUZZ_CHECK(u32At(out, 8) == static_cast<std::uint32_t>(kVersion));
  FUZZ_CHECK(u32At(out, 12) == uid);                                 // host counter
  FUZZ_CHECK(std::memcmp(&out[16], &r[20], 4 + n + 1 + m + 20) == 0);  // entry key .. uptime
  FUZZ_CHECK(readUint16LE(&out[out.size() - 2]) == host->ServerPort());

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
  options.listInterfaces = [](std::vector<net::Interface>&, std::string&) { return true; };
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
