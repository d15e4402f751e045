#pragma once
// Numbered packets both ways through a relayed game, for a driver to count
// afterwards with checkSequence.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "peers/peers.h"

namespace orvalis::driver {

// Every `interval` until Stop: the game host sends a numbered action as
// player hostPid, and the game client a numbered packet of id clientId.
class NumberedTraffic {
 public:
  NumberedTraffic(peers::HostSession& host, peers::FakeGameClient& client, std::uint8_t clientId,
                  std::uint8_t hostPid, std::chrono::milliseconds interval)
      : hostSender_([this, &host, hostPid, interval] {
          while (sending_) {
            host.Send(peers::buildIncomingAction(peers::numberedActionBytes(sentByHost_, hostPid)));
            ++sentByHost_;
            std::this_thread::sleep_for(interval);
          }
        }),
        clientSender_([this, &client, clientId, interval] {
          while (sending_) {
            client.Send(peers::buildNumbered(clientId, sentByClient_));
            ++sentByClient_;
            std::this_thread::sleep_for(interval);
          }
        }) {}
  ~NumberedTraffic() { Stop(); }
  NumberedTraffic(const NumberedTraffic&) = delete;
  NumberedTraffic& operator=(const NumberedTraffic&) = delete;

  // Returns once neither side sends any more.
  void Stop() {
    sending_ = false;
    if (hostSender_.joinable()) hostSender_.join();
    if (clientSender_.joinable()) clientSender_.join();
  }
  [[nodiscard]] std::uint32_t SentByHost() const { return sentByHost_; }
  [[nodiscard]] std::uint32_t SentByClient() const { return sentByClient_; }

 private:
  std::atomic<bool> sending_{true};
  std::atomic<std::uint32_t> sentByHost_{0}, sentByClient_{0};
  std::thread hostSender_, clientSender_;
};

}  // namespace orvalis::driver
