#pragma once

#include "runner.h"
#include "transfer.h"

namespace vellix {

// The stall watch over a running attempt: its answer stalled or trickles (the byte
// windows of stallrule.h), or its TLS handshake has gone on too long.

// Whether the attempt of `t` must end now; when it must, its abort fields say why.
bool overdue(Transfer& t, const Runner& runner, Clock::time_point now);

// When the watch must look at the attempt of `t` again.
Clock::time_point nextLook(const Transfer& t, Clock::time_point now);

}  // namespace vellix
