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
  // The least pause whatever a header or the jitter says. "Retry-After: 0", or a date
  // now or past, says nothing of when: such an answer pauses as one without a header
  // does, so that a site that says "now" is not asked in a loop.
  std::chrono::milliseconds pauseFloor{250};
  // How long throttling may go on without a break before the run gives up: the
  // client's own (ClientOptions::throttleBound), given with each answer.
  std::chrono::milliseconds bound{};
};

// "Retry-After" (seconds or an HTTP date) as a wait from `now`; a date in the past is no
// wait. Nothing when the value says neither.
std::optional<std::chrono::seconds> retryAfterWait(std::string_view value, std::time_t now);

// Whether an answer tells of the host's trouble rather than the page's: a 429, and a
// 502, 503 or 504, with or without "Retry-After" (an overloaded back end, a gateway that
// reaches none, a maintenance window), which come for every page at once. A 500 is the
// page's own failure, retried with the page's attempts: a fault in one page's handling
// answers 500 for that page only.
bool isThrottleAnswer(long status);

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

  // A throttle answer came (`statusText` as "429 Too Many Requests") to a request sent
  // at `sentAt`. `jitter` (0.75 to 1.25) spreads the pauses without "Retry-After". Only
  // the answer to a request sent since the current pause was set (the one let through to
  // ask again) moves the pauses on: the refusals of requests that were out already when
  // the throttling began come in a burst and say nothing new, so they get the pause
  // that is on (or a later one their header asks for).
  Step throttled(std::string_view statusText, std::string_view retryAfter, Clock::time_point now,
                 std::time_t wallNow, const ThrottleRules& rules, double jitter = 1.0,
                 std::optional<Clock::time_point> sentAt = std::nullopt);
  // Any other answer ends the throttling; true when there was one to end.
  bool answered();

 private:
  std::optional<Clock::time_point> since_;
  int answers_ = 0;          // answers that moved the pauses on since it began
  Clock::time_point setAt_;  // when the pause that is on was set
  Clock::time_point until_;  // and its end
};

}  // namespace vellix
