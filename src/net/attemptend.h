#pragma once

#include <chrono>
#include <vector>

#include "net/request.h"
#include "net/retrypolicy.h"
#include "net/runner.h"
#include "net/transfer.h"

namespace vellix {

// An attempt's fields at its start, and what its verdict (judgeAttempt) makes of its
// transfer besides its host's queue: the verdict bounded by the setup timeouts, a retry
// made ready, the outcome.

// Gives `t` a fresh attempt (Attempt), not started yet. `chainApart`: its host's page
// views go on HTTP/1.1 connections of their own (HostQueue::chainApart).
void freshAttempt(Transfer& t, std::chrono::milliseconds stallTimeout, bool chainApart);

// What the fresh attempt of `t` asks its runner for.
AttemptAsk askFor(const Transfer& t);

// Each attempt may wait its full time for a connection; a second one that does fails
// the request, so that a silent proxy or server is not waited for five times over.
void boundSetupTimeouts(Transfer& t, const AttemptFacts& facts, Verdict& v);

// Readies `t` to wait for the retry `v`: its page file emptied, the attempt counted or
// not, the kind of connection its next attempt asks for. Whether the user hears of it.
bool readyRetry(Transfer& t, const Verdict& v);

// The transfers waiting for a retry that is due at `now`, by id, the earliest due first.
std::vector<HostQueue::Id> dueRetries(const Transfers& transfers, Clock::time_point now);

// The final answer of `t`, from its last attempt's verdict `v` (Done or Fail).
GetOutcome finalOutcome(Transfer& t, const Verdict& v, const AttemptFacts& facts);

}  // namespace vellix
