#pragma once
// Weather relay: a TCP relay on 127.0.0.1 between the client program and a
// game host that gives the link the weather of a real player's connection:
// latency with jitter and a bandwidth limit per direction, stalls, black
// holes (half-open connections), resets in the middle of a packet, refused
// reconnects and a host gone for good.
//
// Whatever it delays it still delivers once and in order, as TCP promises:
// a chunk's due time never comes before the previous chunk's. Only the
// weathers that break a connection (a black hole, a reset) lose what was in
// flight on it, as a broken link does.
//
// In-process: a driver owns a Relay and calls it from any thread. Each
// relayed connection (a link) runs four threads of its own, a reader and a
// writer per direction; they end with the link. The destructor ends every
// link and listener and waits for their threads.
//
// Linux only (raw sockets: a reset needs SO_LINGER and a half-open link
// needs a shutdown of the reading side that sends nothing).

#include <chrono>
#include <cstdint>
#include <memory>

#include "util/result.h"

namespace orvalis::weather {

using std::chrono::milliseconds;

// Up: from the side that dialled the relay (the client program) to the
// target (the game host); down: back.
enum class Direction { kUp = 0, kDown = 1 };

struct Conditions {
  milliseconds latency{0};
  milliseconds jitter{0};             // each chunk: latency ± up to this, never reordered
  std::uint32_t bytesPerSecond = 0;   // 0: no limit
};

struct Figures {
  std::uint64_t accepted = 0;          // connections dialled to the relay
  std::uint64_t refused = 0;           // of those, reset at once (RefuseNext, GoneForGood)
  std::uint64_t linked = 0;            // of those, relayed to the target
  std::uint64_t bytes[2] = {0, 0};     // delivered, by Direction
  std::uint64_t resetsMidPacket = 0;   // resets that cut a packet in two
  std::uint64_t blackholed = 0;        // links that went half-open
  std::uint64_t openLinks = 0;
};

class Relay {
 public:
  Relay();
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Listens on a fresh loopback port whose connections are relayed to
  // 127.0.0.1:targetPort under the relay's weather; gives that port.
  Result<std::uint16_t> Forward(std::uint16_t targetPort);

  // The weather of every link, from the next chunk on.
  void SetConditions(Direction d, Conditions c);
  // No byte moves either way on any link, old or new, for this long; the
  // connections stay up and what was sent meanwhile follows in order.
  void Stall(milliseconds duration);
  // Every open link goes half-open: whatever either side sends vanishes,
  // and neither side learns of the other's close or reset. New links are
  // unaffected.
  void Blackhole();
  // On every open link, the next packet in that direction (the game's
  // framing: 4-byte header with a 16-bit length) is delivered only in part,
  // then both sides are reset.
  void ResetMidPacket(Direction d);
  // Every open link is closed both ways (FIN), after what it holds.
  void CloseAll();
  // The next k connections dialled to the relay are reset at once.
  void RefuseNext(int k);
  // Every open link is reset and every later connection refused.
  void GoneForGood();

  [[nodiscard]] Figures Snapshot();
  // Waits until no link is open; false on timeout.
  bool WaitNoLinks(milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvalis::weather
