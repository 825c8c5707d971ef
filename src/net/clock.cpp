/*
 * Passes Clock's calls straight to the standard library; instance() builds the shared clock on
 * first use.
 */
#include "net/clock.h"

#include <thread>

namespace vellix {

Clock::time_point SystemClock::now() const {
  return std::chrono::steady_clock::now();
}

std::time_t SystemClock::wallNow() const {
  return std::time(nullptr);
}

void SystemClock::sleepUntil(time_point until) {
  std::this_thread::sleep_until(until);
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace vellix
