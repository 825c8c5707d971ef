#pragma once

#include <optional>

#include "net/hostqueue.h"
#include "net/transfer.h"
#include "net/viewtwins.h"

namespace vellix {

// When the client's loop may sleep, and for how long.

// How long the loop's poll of the network may wait, in milliseconds: until the next
// moment something is due without the network (a retry or the end of a throttle's pause,
// the stall watch's next look at a running attempt, a page view to ask again, the pacer
// letting an image go), and at most a second, which bounds how late runUntil's `stop`
// is asked.
int pollTimeoutMs(const Transfers& transfers, const HostQueue& hosts, const ViewTwins& twins,
                  Clock::time_point now);

// Until when the loop may sleep on its Clock instead of polling, so that arriving image
// bytes gather in the socket buffers: the spell vellix::quietUntil gives for the page
// views that are running (an orphan's answer is waited for by nobody), cut short at
// `release`, when the pacer lets an image go. nullopt when a page view may need the loop
// now; the loop does not sleep either while deferred calls wait.
std::optional<Clock::time_point> quietUntil(const Transfers& transfers, Clock::time_point now,
                                            std::optional<Clock::time_point> release);

}  // namespace vellix
