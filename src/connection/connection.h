#pragma once
// Connection: one joined game relayed from the local game client to the
// remote game host, with disconnect protection.
//
// NewConnection is called by a Host's listener task for each accepted
// connection and returns at once; the Connection's own tasks (handshake and
// local read loop, remote read loop, empty-action timer, spoofcheck) keep it
// alive. Nothing else holds a reference.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/game_info.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace orvalis {

class Connection;

// Looks up an advertised game by uid (the Host's GetGame).
using GameLookup = std::function<std::shared_ptr<const GameInfo>(std::uint32_t uid)>;

struct ConnectionOptions {
  std::string connectBaseURL;                        // spoofcheck target
  Clock* clock = &RealClock();                       // timers and waits
  std::chrono::milliseconds remoteReadTimeout{15000};  // silence that ends a remote read
};

std::shared_ptr<Connection> NewConnection(GameLookup host, std::shared_ptr<net::TcpConn> conn,
                                          std::string username, std::int64_t sessionKey,
                                          ConnectionOptions options);

}  // namespace orvalis
