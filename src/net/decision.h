#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "net/retrypolicy.h"
#include "net/runner.h"
#include "net/transfer.h"

namespace vellix {

// What follows an ended attempt, decided in one place: deliver the answer, follow a
// redirect, retry (after a backoff, a race, a crossing or a throttle's pause), give up,
// or drop a page view whose twin brought the answer. Pure: the loop gathers what is
// known, decide() says what to do, and the loop only applies it (applyRetry,
// applyRedirect, finalOutcome in attemptend.h).

// What the host's throttles made of an answer that asks the run to slow down (see
// HostThrottles::answered).
struct ThrottleCall {
  bool fails = false;  // throttled too long without a break: `cause` says so
  std::string cause;
  Clock::time_point until{};  // else: the transfer waits until then
};

// What is known of the transfer whose attempt ended, besides the attempt's own facts.
struct EndState {
  RetryRules rules;
  double jitter = 1.0;      // 0.75 to 1.25 in use: spreads the backoff of transfers
  std::time_t wallNow = 0;  // the wall clock, for a "Retry-After" date
  bool orphan = false;      // its twin brought the answer: nobody waits for this one
  bool requestSent = false;  // the attempt's request went out
  int setupTimeouts = 0;     // earlier attempts that timed out setting up their connection
  std::optional<ThrottleCall> throttle;  // the answer throttles the run
};

struct Decision {
  enum Kind { Deliver, Redirect, Retry, Fail, Drop } kind = Deliver;
  // The attempt brought its 200 answer whole (for the host's pacer and the page views'
  // timing), whatever follows.
  bool delivered = false;
  std::string next;   // Redirect: the next hop's address
  std::string cause;  // Fail: the cause text, without "Get <address>: "
  // Retry: when, whether it counts as one of the page's attempts, whether it goes back
  // into its host's queue in page order (after a throttle's pause), the connection its
  // next attempt asks for, and whether the user hears of it.
  Clock::time_point retryAt{};
  bool spendsAttempt = true;
  bool inPageOrder = false;
  ConnectionChoice connection = ConnectionChoice::Shared;
  bool heard = true;
  // Retry: what it adds to the transfer's counts of races, stalls and setup timeouts.
  bool race = false, stall = false, setupTimeout = false;
};

// Each attempt may wait its full time for a connection; a second one that does fails
// the request, so that a silent proxy or server is not waited for five times over.
constexpr int kSetupTimeouts = 2;

Decision decide(const EndState& state, const AttemptFacts& facts, Clock::time_point now);

}  // namespace vellix
