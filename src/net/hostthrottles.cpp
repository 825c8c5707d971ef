#include "net/hostthrottles.h"

#include <algorithm>
#include <ctime>

#include "net/pagesink.h"

namespace vellix {
namespace {

// The line that tells the user a host has begun to throttle the run.
std::string throttleWarning(const std::string& host, HostQueue::Kind kind,
                            const std::string& statusText, std::chrono::milliseconds bound) {
  const char* what = kind == HostQueue::Kind::Image ? "image" : "page view";
  return host + " throttles the run (" + statusText + "): one " + what +
         " at a time from now on, after each pause it asks for; the run gives up after " +
         waitText(bound) + " of throttling without a break";
}

}  // namespace

bool HostThrottles::step(Transfer& t, const AttemptFacts& facts, Verdict& v, double jitter) {
  // The twin of a page view has one attempt and leaves the throttle to the first request.
  if (t.isHedge || facts.failure.failed() || facts.abort != Abort::None ||
      facts.status == 0) {
    return false;
  }
  const std::time_t wallNow = std::time(nullptr);
  const auto key = std::make_pair(t.hostKey, t.kind);
  if (!isThrottleAnswer(facts.status)) {
    auto it = throttles_.find(key);
    if (it != throttles_.end() && it->second.answered()) {
      hosts_.unthrottle(t.hostKey, t.kind);
      if (--on_ == 0 && opt_.progress) opt_.progress->throttled(false);
    }
    return false;
  }
  ThrottleRules rules;
  rules.bound = opt_.throttleBound;
  rules.pauseBase = opt_.throttlePause;
  rules.pauseFloor = std::min(rules.pauseFloor, rules.pauseBase);
  Throttle& throttle = throttles_[key];
  const std::string statusText =
      t.at.statusText.empty() ? std::to_string(facts.status) : t.at.statusText;
  Throttle::Step step = throttle.throttled(statusText, facts.retryAfter, Clock::now(), wallNow,
                                           rules, jitter, t.at.started);
  if (step.kind == Throttle::Step::Fail) {
    v = Verdict{};
    v.kind = Verdict::Fail;
    v.cause = step.cause;
    return false;
  }
  hosts_.throttle(t.hostKey, t.kind, step.until);
  if (opt_.progress) opt_.progress->nextTry(step.until);
  if (step.started) {
    if (++on_ == 1 && opt_.progress) opt_.progress->throttled(true);
    if (opt_.onThrottle) {
      opt_.onThrottle(throttleWarning(t.parts.host, t.kind, statusText, opt_.throttleBound));
    }
  }
  forgetEarlierBytes(t);
  // The pause is the refused request's own as well: an answer to a request that was
  // already out may lift the host's hold before it is over.
  t.waiting = true;
  t.retryAt = step.until;
  t.spendsAttempt = false;
  t.inPageOrder = true;
  return true;
}

void HostThrottles::clear() {
  throttles_.clear();
  on_ = 0;
}

}  // namespace vellix
