/*
 * Keeps how long the newest page views took and derives from their median when a slow one is due
 * again.
 */
#include "net/hedge.h"

#include <algorithm>
#include <vector>

namespace vellix {

void ViewHedge::took(Clock::duration d) {
  ++timed_;
  recent_.push_back(d);
  if (recent_.size() > kSamples) recent_.pop_front();
}

std::optional<ViewHedge::Clock::duration> ViewHedge::after() const {
  if (timed_ < kWarmUp) return std::nullopt;
  std::vector<Clock::duration> sorted(recent_.begin(), recent_.end());
  auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), mid, sorted.end());
  // The margin decides for medians under 50 ms: 20 gives 70, 80 gives 160.
  return std::max(2 * *mid, *mid + kMargin);
}

}  // namespace vellix
