#include "net/throttle.h"

#include <algorithm>

#include "base/ascii.h"
#include "net/curlparse.h"

namespace vellix {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The site's text as it goes into an error line: no control characters for the terminal,
// and no more than 100 of any, three times an HTTP date's 29.
std::string printable(std::string_view text) {
  std::string out(text.substr(0, 100));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace

std::optional<seconds> retryAfterWait(std::string_view value, std::time_t now) {
  value = trimBlanks(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Ten digits and more are centuries: a year says the same.
    if (value.size() > 9) return std::chrono::duration_cast<seconds>(std::chrono::hours(24 * 365));
    return seconds(std::stoll(std::string(value)));
  }
  std::optional<std::time_t> when = curlDate(std::string(value));
  if (!when) return std::nullopt;
  return seconds(*when > now ? *when - now : 0);
}

bool isThrottleAnswer(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

std::string waitText(milliseconds wait) {
  long long s = std::max<long long>(0, (wait.count() + 500) / 1000);
  if (wait.count() > 0 && s == 0) return std::to_string(wait.count()) + "ms";
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  if (s >= 60) out += std::to_string(s / 60 % 60) + "m";
  return out + std::to_string(s % 60) + "s";
}

Throttle::Step Throttle::throttled(std::string_view statusText, std::string_view retryAfter,
                                   Clock::time_point now, std::time_t wallNow,
                                   const ThrottleRules& rules, double jitter,
                                   std::optional<Clock::time_point> sentAt) {
  Step step;
  if (!since_) {
    since_ = now;
    answers_ = 0;
    step.started = true;
  }
  const bool probe = step.started || !sentAt || *sentAt >= setAt_;
  if (probe) ++answers_;
  const milliseconds elapsed = std::chrono::duration_cast<milliseconds>(now - *since_);
  const milliseconds left = std::max(milliseconds(0), rules.bound - elapsed);
  const std::string trimmed(trimBlanks(retryAfter));
  std::optional<seconds> asked = retryAfterWait(trimmed, wallNow);
  if (asked && *asked == seconds(0)) asked.reset();
  milliseconds pause;
  if (asked) {
    // A wait longer than the run would ever wait is not slept through.
    if (*asked > rules.bound) {
      step.kind = Step::Fail;
      step.cause = std::string(statusText) + ": the site asks to wait " + waitText(*asked) +
                   " (Retry-After: " + printable(trimmed) + "), longer than a run waits while throttled (" +
                   waitText(rules.bound) + ")";
      return step;
    }
    pause = std::max<milliseconds>(*asked, rules.pauseFloor);
    if (pause > left) {
      step.kind = Step::Fail;
      step.cause = std::string(statusText) + ": the site kept throttling for " +
                   waitText(elapsed) + " and asks to wait " + waitText(pause) +
                   " more, beyond the " + waitText(rules.bound) + " a run waits while throttled";
      return step;
    }
  } else {
    if (left <= milliseconds(0)) {
      step.kind = Step::Fail;
      step.cause = std::string(statusText) + ": the site kept throttling for " +
                   waitText(elapsed) + ", the longest a run waits while throttled";
      return step;
    }
    double base = static_cast<double>(rules.pauseBase.count());
    // The shift stops at 20 only to stay defined: the cap is met by the seventh pause.
    double d = base * static_cast<double>(1LL << std::min(answers_ - 1, 20)) * jitter;
    pause = std::min(milliseconds(static_cast<long long>(d)), rules.pauseCap);
    pause = std::max(pause, rules.pauseFloor);
    // The last pause ends with the bound, so that the run asks once more before it gives up.
    pause = std::min(pause, left);
  }
  step.until = now + pause;
  if (probe) {
    setAt_ = now;
    until_ = step.until;
  } else {
    // Without a header of its own, the pause that is on, to its end.
    if (!asked) step.until = until_;
    until_ = std::max(until_, step.until);
    step.until = until_;
  }
  return step;
}

bool Throttle::answered() {
  bool was = since_.has_value();
  since_.reset();
  answers_ = 0;
  return was;
}

}  // namespace vellix
