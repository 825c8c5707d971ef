#pragma once

#include <optional>

#include "net/hostqueue.h"
#include "net/transfer.h"
#include "net/viewtwins.h"

namespace vellix {

// When the client's loop may sleep, and for how long.

// How long the loop's poll of the network may wait, in milliseconds: until the next
// moment something is due without the network (a retry, a stall look, a page view to
// ask again, an image the pacer lets go), and at most a second.
int pollTimeoutMs(const Transfers& transfers, const HostQueue& hosts, const ViewTwins& twins,
                  Clock::time_point now);

// Until when the loop may leave arriving bytes in the socket buffers before its next
// poll (see vellix::quietUntil), and never past `release`, when the pacer lets an image
// go.
std::optional<Clock::time_point> quietUntil(const Transfers& transfers, Clock::time_point now,
                                            std::optional<Clock::time_point> release);

}  // namespace vellix
