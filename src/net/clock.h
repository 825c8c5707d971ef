#pragma once

#include <chrono>
#include <ctime>

namespace vellix {

// The client loop's time: the steady clock its rules count in, the wall clock that a
// "Retry-After" date is read against, and its sleeps. The loop and its policies ask it,
// never the system, so that tests run their rules in milliseconds on a clock of their
// own (see SystemClock for the real one).
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual std::time_t wallNow() const = 0;
  // Returns at `until` or later.
  virtual void sleepUntil(time_point until) = 0;
};

// The system's clocks and sleep.
class SystemClock final : public Clock {
 public:
  time_point now() const override;
  std::time_t wallNow() const override;
  void sleepUntil(time_point until) override;

  // The one every client shares unless it is given another.
  static SystemClock& instance();
};

}  // namespace vellix
