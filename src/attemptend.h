#pragma once

#include "request.h"
#include "retrypolicy.h"
#include "transfer.h"

namespace vellix {

// What an attempt's verdict (judgeAttempt) makes of its transfer, besides its host's
// queue: the verdict bounded by the setup timeouts, a retry made ready, the outcome.

// Each attempt may wait its full time for a connection; a second one that does fails
// the request, so that a silent proxy or server is not waited for five times over.
void boundSetupTimeouts(Transfer& t, const AttemptFacts& facts, Verdict& v);

// Readies `t` to wait for the retry `v`: its page file emptied, the attempt counted or
// not, the kind of connection its next attempt asks for. Whether the user hears of it.
bool readyRetry(Transfer& t, const Verdict& v);

// The final answer of `t`, from its last attempt's verdict `v` (Done or Fail).
GetOutcome outcomeOf(Transfer& t, const Verdict& v, const AttemptFacts& facts);

}  // namespace vellix
