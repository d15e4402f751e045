#include "connection/rtt_history.h"

namespace orvalis {

void RttHistory::Sample(std::chrono::system_clock::time_point at, std::optional<std::chrono::microseconds> rtt) {
  if (size_ > 0) {
    const RttSample& last = ring_[(first_ + size_ - 1) % kRttHistoryPoints];
    if (at - last.at < kRttSampleGap) return;
  }
  if (size_ == kRttHistoryPoints) {
    ring_[first_] = RttSample{at, rtt};
    first_ = (first_ + 1) % kRttHistoryPoints;
  } else {
    ring_[(first_ + size_) % kRttHistoryPoints] = RttSample{at, rtt};
    ++size_;
  }
  prune(at);
}

void RttHistory::Lost(std::chrono::system_clock::time_point at) {
  if (!spans_.empty() && !spans_.back().to) return;  // already lost
  spans_.push_back(ReconnectSpan{at, std::nullopt, false});
  while (spans_.size() > kRttHistorySpans) spans_.pop_front();
  prune(at);
}

void RttHistory::Resumed(std::chrono::system_clock::time_point at) {
  if (spans_.empty() || spans_.back().to) return;
  spans_.back().to = at;
  spans_.back().resumed = true;
}

void RttHistory::Ended(std::chrono::system_clock::time_point at) {
  if (!spans_.empty() && !spans_.back().to) spans_.back().to = at;
}

void RttHistory::prune(std::chrono::system_clock::time_point now) {
  const auto oldest = now - kRttHistoryWindow;
  while (size_ > 0 && ring_[first_].at < oldest) {
    first_ = (first_ + 1) % kRttHistoryPoints;
    --size_;
  }
  while (!spans_.empty() && spans_.front().to && *spans_.front().to < oldest) spans_.pop_front();
}

RttHistoryView RttHistory::View() const {
  RttHistoryView view;
  view.samples.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) view.samples.push_back(ring_[(first_ + i) % kRttHistoryPoints]);
  view.spans.assign(spans_.begin(), spans_.end());
  return view;
}

}  // namespace orvalis
