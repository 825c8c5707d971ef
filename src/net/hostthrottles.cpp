/*
 * Turns the answer that ended an attempt into the throttle state of its host and kind of request.
 * A throttle answer advances that pair's Throttle, whose step either fails the transfer or puts a
 * hold on the kind in the host queue; any other answer may lift the hold. The count of throttlings
 * that are on decides when the progress line is told.
 */
#include "net/hostthrottles.h"

#include <algorithm>
#include <ctime>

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

std::optional<ThrottleCall> HostThrottles::answered(const Transfer& t, const AttemptFacts& facts,
                                                    double jitter, Clock::time_point now,
                                                    std::time_t wallNow) {
  // The twin of a page view has one attempt and leaves the throttle to the first request.
  if (t.isHedge || facts.failure.failed() || facts.abort != Abort::None ||
      facts.status == 0) {
    // An attempt without a usable answer neither begins nor ends a throttling.
    return std::nullopt;
  }
  const auto key = std::make_pair(t.hostKey, t.kind);
  if (!isThrottleAnswer(facts.status)) {
    auto it = throttles_.find(key);
    if (it != throttles_.end() && it->second.answered()) {
      hosts_.unthrottle(t.hostKey, t.kind);
      // With two throttlings on, the first to end leaves the count at 1 and the progress line
      // unchanged.
      if (--on_ == 0 && opt_.progress) opt_.progress->throttled(false);
    }
    return std::nullopt;
  }
  ThrottleRules rules;
  rules.bound = opt_.throttleBound;
  rules.pauseBase = opt_.throttlePause;
  // A configured base pause shorter than the floor pulls the floor down with it.
  rules.pauseFloor = std::min(rules.pauseFloor, rules.pauseBase);
  Throttle& throttle = throttles_[key];
  const std::string statusText =
      t.at.statusText.empty() ? std::to_string(facts.status) : t.at.statusText;
  Throttle::Step step =
      throttle.throttled(statusText, facts.retryAfter, now, wallNow, rules, jitter, t.at.started);
  ThrottleCall call;
  if (step.kind == Throttle::Step::Fail) {
    // Returns before the queue is told, so no new hold is set for a transfer that is given up.
    call.fails = true;
    call.cause = step.cause;
    return call;
  }
  hosts_.throttle(t.hostKey, t.kind, step.until);
  if (opt_.progress) opt_.progress->nextTry(step.until);
  if (step.started) {
    if (++on_ == 1 && opt_.progress) opt_.progress->throttled(true);
    if (opt_.onThrottle) {
      opt_.onThrottle(throttleWarning(t.parts.host, t.kind, statusText, opt_.throttleBound));
    }
  }
  call.until = step.until;
  return call;
}

void HostThrottles::clear() {
  // The queue's holds are not lifted here; its own clear drops them.
  throttles_.clear();
  on_ = 0;
}

}  // namespace vellix
