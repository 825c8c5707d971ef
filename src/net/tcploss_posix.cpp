#include "base/platform.h"

#if !VELLIX_LINUX

#include "net/tcploss.h"

namespace vellix {

// No portable way to read a connection's loss counters: the chain stays where it is.
std::optional<bool> tcpSawLoss(int) {
  return std::nullopt;
}

}  // namespace vellix

#endif
