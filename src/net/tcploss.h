#pragma once

#include <cstdint>
#include <optional>

namespace vellix {

// Whether a connection's counters show a path that loses packets: a few lost segments
// and at least one in 200 of all segments. A single one says little: the kernel's tail
// loss probes count as segments sent again, and even loopback sends some under load;
// four are more than those. One in 200 is half the lightest loss the bench's lossy rows
// carry (1 % each way, where page views apart paid: bench/README.md, "What changed: page
// views on a connection of their own where the path loses packets").
constexpr bool lossyPath(std::uint64_t lostSegments, std::uint64_t allSegments) {
  return lostSegments >= 4 && lostSegments * 200 >= allSegments;
}

// Whether the TCP connection on socket `fd` runs over a lossy path so far (lossyPath):
// lost segments are ours sent again and the peer's that arrived out of order (one
// before them went missing), of all segments sent and received. nullopt where the
// system does not tell (not a TCP socket, or no such counters on this platform).
std::optional<bool> tcpSawLoss(int fd);

}  // namespace vellix
