#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace vellix {

// Calls the client's loop makes at its next turn, in the order they were asked for; a
// call may ask for more, which run in the same turn.
class DeferredCalls {
 public:
  void add(std::function<void()> fn) { calls_.push_back(std::move(fn)); }
  void run() {
    while (!calls_.empty()) {
      std::vector<std::function<void()>> now;
      now.swap(calls_);
      for (auto& fn : now) fn();
    }
  }
  bool empty() const { return calls_.empty(); }
  void clear() { calls_.clear(); }

 private:
  std::vector<std::function<void()>> calls_;
};

}  // namespace vellix
