#pragma once
// Host: plays a LAN game host for the local game client. Takes in the
// service's game records every polling cycle, advertises them over UDP, and
// accepts the game client's joins on the first free port from 7112.
//
// Threads: SetGames from the poller (and once at window close), ListGames and
// ShowOnly from loopback HTTP handlers, GetGame from connection handshakes,
// SetNoBroadcast from login and settings. The listener runs on a task of its
// own. Lock order: session lock, then mu, then thirdPartyMu.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection/connection.h"
#include "host/game_info.h"
#include "platform/clock.h"
#include "protocol/bytes.h"

namespace orvalis {

struct HostOptions {
  Clock* clock = &RealClock();
  std::uint16_t firstPort = 7112;     // first port the join listener tries
  int portCount = 100;                // ports tried, one after the other
  ConnectionOptions connection;       // handed to every Connection
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host();

  // One intake: parse every record, keep the first game of each name,
  // advertise (narrowed by the filter), withdraw the previous cycle's games.
  void SetGames(const std::vector<Bytes>& records);
  void SetNoBroadcast(bool value);
  // A known uid narrows the advertisement to that game; any other lifts it.
  void ShowOnly(std::uint32_t uid);
  // Closes the join listener and the UDP socket.
  void Close();

  [[nodiscard]] std::shared_ptr<const GameInfo> GetGame(std::uint32_t uid);
  // A copy of the latest intake's games, in order.
  [[nodiscard]] std::vector<std::shared_ptr<const GameInfo>> ListGames();
  // 0 until the join listener has bound.
  [[nodiscard]] std::uint16_t ServerPort();

  // Parses one service game record into a game and enters it in the table;
  // nullptr when the record yields no game. Public for tests and benchmarks.
  std::shared_ptr<const GameInfo> addGame(ByteView record);

 private:
  friend std::pair<std::shared_ptr<Host>, std::string> NewHost(std::int32_t, std::string,
                                                               std::int64_t, HostOptions);
  Host() = default;
  // Fields are declared by the implementation below this line.
};

// Creates a Host and starts its join listener in the background. On failure
// returns nullptr and "error creating UDP socket: ...".
std::pair<std::shared_ptr<Host>, std::string> NewHost(std::int32_t war3Version, std::string username,
                                                      std::int64_t sessionKey, HostOptions options);

}  // namespace orvalis
