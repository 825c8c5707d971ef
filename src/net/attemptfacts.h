#pragma once

#include <optional>

#include "net/retrypolicy.h"
#include "net/runner.h"
#include "net/transfer.h"
#include "net/transferfailure.h"

namespace vellix {

// What an attempt's transfer and its runner's facts (HandleFacts) tell of it, in the
// words of the rules above the runner.

// What the runner knows about the failure of an attempt that ended with `code`.
TransferFailure gatherFailure(const Transfer& t, int code, const HandleFacts& h);

// Everything the retry policy needs about the attempt that ended with `code`.
AttemptFacts gatherFacts(const Transfer& t, int code, const HandleFacts& h);

// Whether the answer came over a multiplexed protocol (HTTP/2 or later); nullopt when
// the attempt got no answer.
std::optional<bool> answeredMultiplexed(int code, const HandleFacts& h);

// How long the TLS handshake of a connected attempt (a proxy's tunnel included) has been
// going on; zero before the TCP connection stands and once the handshake is done. Where
// the runner gives no connect time yet, it counts from Attempt::tcpUpSeen.
Clock::duration handshakeTime(const Transfer& t, const HandleFacts& h, Clock::time_point now);

}  // namespace vellix
