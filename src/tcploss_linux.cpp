/*
 * Reads the kernel's TCP_INFO counters for a socket and reports loss when the retransmission or
 * out-of-order count is above zero.
 */
#include "platform.h"

#if VELLIX_LINUX

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "tcploss.h"

namespace vellix {

std::optional<bool> tcpSawLoss(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Kernels before 5.4 fill in less and have no out-of-order count.
  constexpr auto kOoo = offsetof(tcp_info, tcpi_rcv_ooopack) + sizeof info.tcpi_rcv_ooopack;
  // getsockopt sets len to the bytes filled in; a counter is used only if len covers it.
  if (len < offsetof(tcp_info, tcpi_total_retrans) + sizeof info.tcpi_total_retrans) {
    return std::nullopt;
  }
  return info.tcpi_total_retrans > 0 || (len >= kOoo && info.tcpi_rcv_ooopack > 0);
}

}  // namespace vellix

#endif
