#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "net/decision.h"
#include "net/request.h"
#include "net/retrypolicy.h"
#include "net/runner.h"
#include "net/transfer.h"

namespace vellix {

// A transfer from one attempt to the next: its attempt's fields at the start, what it
// asks the runner for, the decision on an ended attempt applied, a retry taken up when
// due, the outcome. The one writer of the fields that carry a transfer across attempts
// (its counts, its retry wait, the connection its next attempt asks for).

// Gives `t` a fresh attempt (Attempt), not started yet, numbered `serial`. `chainApart`:
// its host's page views go on HTTP/1.1 connections of their own (HostQueue::chainApart);
// `pipeWait`: it may wait for a connection being opened, to multiplex on it. It starts
// at `now`.
struct AttemptStart {
  std::uint64_t serial = 0;
  Clock::time_point now{};
  std::chrono::milliseconds stallTimeout{};
  bool chainApart = false;
  bool pipeWait = false;
};
void freshAttempt(Transfer& t, const AttemptStart& start);

// What the fresh attempt of `t` asks its runner for.
AttemptAsk askFor(const Transfer& t);

// Readies `t` to follow the redirect `d`.
void applyRedirect(Transfer& t, const Decision& d);

// Readies `t` to wait for the retry `d`: its page file emptied, its counts, when it is
// due, whether it spends an attempt, the connection its next attempt asks for.
void applyRetry(Transfer& t, const Decision& d);

// The transfers waiting for a retry that is due at `now`, by id, the earliest due first.
std::vector<HostQueue::Id> dueRetries(const Transfers& transfers, Clock::time_point now);

// Takes up the retry `t` waited for, counting the attempt where it spends one; whether
// it goes back into its host's queue in page order (after a throttle's pause).
bool takeUpRetry(Transfer& t);

// The final answer of `t`, from the decision `d` (Deliver or Fail) on its last attempt.
GetOutcome finalOutcome(Transfer& t, const Decision& d, const AttemptFacts& facts);

}  // namespace vellix
