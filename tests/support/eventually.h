#pragma once
// Waiting, by polling, for what another thread or process does.

#include <chrono>
#include <thread>

namespace orvalis::testing {

// Waits until pred holds; false after the limit (pred is asked once more
// at the end, so a limit of 0 asks once).
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace orvalis::testing
