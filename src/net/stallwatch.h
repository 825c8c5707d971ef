#pragma once

#include <vector>

#include "net/runner.h"
#include "net/transfer.h"

namespace vellix {

// The stall watch over a running attempt: its answer stalled or trickles (the byte
// windows of stallrule.h), or its TLS handshake has gone on too long.

// The running attempts that must end now, as timed out (their abort fields say why).
std::vector<EndedAttempt> overdueAttempts(Transfers& transfers, const Runner& runner,
                                          Clock::time_point now);

// Whether the attempt of `t` has its request out and still waits for the rest of its
// answer: headers not all in, or fewer bytes than its length (see ConnectionLedger).
bool awaitsAnswer(const Transfer& t, const Runner& runner);

// When the watch must look at the attempt of `t` again.
Clock::time_point nextLook(const Transfer& t, Clock::time_point now);

}  // namespace vellix
