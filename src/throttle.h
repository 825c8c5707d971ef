#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace vellix {

// How a run waits while a site asks it to slow down.
struct ThrottleRules {
  // The pauses without "Retry-After": doubling from the first, never above the cap
  // (README and man page: "1, 2, 4 seconds and so on, at most 60"). From a second, a
  // limit counted per second is met by the first pause, one counted per minute within
  // the first six (63 s in all); a longer pause than a minute would only idle the run
  // past such a window, and the bound, not the pause, ends a long refusal.
  std::chrono::milliseconds pauseBase{1000};
  std::chrono::milliseconds pauseCap{60000};
  // The least pause even when the site says "now", so that a run never asks in a loop:
  // at most four requests of a kind a second to a site that keeps refusing, and no wait
  // a user notices.
  std::chrono::milliseconds pauseFloor{250};
  // How long throttling may go on without a break before the run gives up: the
  // client's own (ClientOptions::throttleBound), given with each answer.
  std::chrono::milliseconds bound{};
};

// "Retry-After" (seconds or an HTTP date) as a wait from `now`; a date in the past is no
// wait. Nothing when the value says neither.
std::optional<std::chrono::seconds> retryAfterWait(std::string_view value, std::time_t now);

// Whether an answer asks the client to slow down: every 429, and a 503 that says when to
// come back (a 503 alone is a server failure like any other).
bool isThrottleAnswer(long status, std::string_view retryAfter, std::time_t now);

// A wait as the user reads it: "45s", "2m30s", "15m0s", "24h0m0s".
std::string waitText(std::chrono::milliseconds wait);

// The throttling of one kind of request to one host. Pure: the caller gives the clocks.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Step {
    enum Kind { Wait, Fail } kind = Wait;
    Clock::time_point until;  // Wait: no request of this kind before then
    bool started = false;     // Wait: this answer began the throttling
    std::string cause;        // Fail: why the run stops waiting
  };

  // A throttle answer came (`statusText` as "429 Too Many Requests"). `jitter` (0.75 to
  // 1.25) spreads the pauses without "Retry-After".
  Step throttled(std::string_view statusText, std::string_view retryAfter, Clock::time_point now,
                 std::time_t wallNow, const ThrottleRules& rules, double jitter = 1.0);
  // Any other answer ends the throttling; true when there was one to end.
  bool answered();
  bool active() const { return since_.has_value(); }

 private:
  std::optional<Clock::time_point> since_;
  int answers_ = 0;  // throttle answers since it began
};

}  // namespace vellix
