#pragma once
// A relayed game's recent past for the status: its round-trip time to the
// game host, sampled when someone asks for the status (at most once a
// second), and the spans when the connection was lost until a reconnect
// resumed it, recorded when they happen whether or not anyone asks. So a
// player back from the game after a lag spike still sees it.
//
// Bounded: at most kRttHistoryPoints samples and kRttHistorySpans spans,
// none older than kRttHistoryWindow before the newest event. Pure data; the
// owner locks (a Connection keeps it under its mu).

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace orvalis {

inline constexpr auto kRttHistoryWindow = std::chrono::minutes(10);
// One a second over the window.
inline constexpr std::size_t kRttHistoryPoints = 600;
// More reconnects than this in ten minutes could not be told apart anyway.
inline constexpr std::size_t kRttHistorySpans = 64;
// Two askers a second apart (the page and the Windows window) each get a
// point; their timers jitter by a few ms, so a little less than a second.
inline constexpr auto kRttSampleGap = std::chrono::milliseconds(900);

struct RttSample {
  std::chrono::system_clock::time_point at;
  std::optional<std::chrono::microseconds> rtt;  // none while the system gave none
};

// The game host's connection lost at `from`, resumed at `to` (none while
// it is still being reconnected, or if the game ended first).
struct ReconnectSpan {
  std::chrono::system_clock::time_point from;
  std::optional<std::chrono::system_clock::time_point> to;
  bool resumed = false;
};

struct RttHistoryView {
  std::vector<RttSample> samples;  // oldest first
  std::vector<ReconnectSpan> spans;  // oldest first
};

class RttHistory {
 public:
  // Kept unless the last sample is younger than kRttSampleGap.
  void Sample(std::chrono::system_clock::time_point at, std::optional<std::chrono::microseconds> rtt);
  void Lost(std::chrono::system_clock::time_point at);
  void Resumed(std::chrono::system_clock::time_point at);
  // The game ended: a span still open ends here without a reconnect.
  void Ended(std::chrono::system_clock::time_point at);

  [[nodiscard]] RttHistoryView View() const;
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  void prune(std::chrono::system_clock::time_point now);

  std::array<RttSample, kRttHistoryPoints> ring_{};
  std::size_t first_ = 0;  // the oldest sample's place in ring_
  std::size_t size_ = 0;
  std::deque<ReconnectSpan> spans_;
};

}  // namespace orvalis
