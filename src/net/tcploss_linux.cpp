#include "base/platform.h"

#if VELLIX_LINUX

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "net/tcploss.h"

namespace vellix {

std::optional<bool> tcpSawLoss(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Kernels before 5.4 fill in less and have no out-of-order count.
  constexpr auto kOoo = offsetof(tcp_info, tcpi_rcv_ooopack) + sizeof info.tcpi_rcv_ooopack;
  // The segment counts came with 4.2.
  if (len < offsetof(tcp_info, tcpi_segs_in) + sizeof info.tcpi_segs_in) {
    return std::nullopt;
  }
  std::uint64_t lost = info.tcpi_total_retrans;
  if (len >= kOoo) lost += info.tcpi_rcv_ooopack;
  return lossyPath(lost, std::uint64_t{info.tcpi_segs_out} + info.tcpi_segs_in);
}

}  // namespace vellix

#endif
