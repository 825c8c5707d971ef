#pragma once

#include <optional>

namespace vellix {

// Whether the TCP connection on socket `fd` has lost packets so far: segments of ours
// sent again, or segments of the peer's that arrived out of order (one before them went
// missing). nullopt where the system does not tell (not a TCP socket, or no such
// counters on this platform).
std::optional<bool> tcpSawLoss(int fd);

}  // namespace vellix
