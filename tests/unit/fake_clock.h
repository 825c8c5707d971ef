#pragma once

// A clock that moves only when told to: the loop's sleeps and the fake runner's polls
// move it on, so a rule of seconds runs in no time and its moments are exact.

#include <algorithm>
#include <chrono>
#include <ctime>

#include "net/clock.h"

namespace vellix::testing {

class FakeClock : public Clock {
 public:
  // Starts an hour after the steady clock's epoch, with the wall clock at `wall`.
  explicit FakeClock(std::time_t wall = 1766300000) : wall0_(wall) {}

  time_point now() const override { return now_; }
  std::time_t wallNow() const override {
    return wall0_ + std::chrono::duration_cast<std::chrono::seconds>(now_ - start_).count();
  }
  void sleepUntil(time_point until) override { now_ = std::max(now_, until); }

  void advance(duration d) { now_ += d; }
  // How long it has run since it was made.
  duration elapsed() const { return now_ - start_; }

 private:
  time_point start_ = time_point() + std::chrono::hours(1);
  time_point now_ = start_;
  std::time_t wall0_;
};

}  // namespace vellix::testing
