#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace vellix {

// The open sockets of one host's connections, learned from libcurl's socket callbacks
// (libcurl tells an ended transfer's socket only when no other transfer shares the
// connection). Its address must stay put while libcurl holds connections that it saw.
//
// libcurl 7.88.0 to 8.1.x skips the close callback for a socket closed before it
// connected (mended in 8.2.0), so a record may outlive its socket; once the system gives
// the number to another socket, that one must not be taken for it. Each socket opened
// through any host is numbered, and a record counts only while its number is still the
// newest for that descriptor.
class HostSockets {
 public:
  // Has the easy handle (a CURL*) report the sockets it opens and closes to `sockets`.
  static void watch(void* easy, HostSockets& sockets);

  // Whether one of the host's connections has lost packets so far (see tcpSawLoss).
  bool sawLoss() const;

  // The descriptors of the host's sockets that are still its own.
  std::vector<int> live() const;

  // Caps the receive buffer of each of the host's sockets, open now or later, at twice
  // `bytes` (SO_RCVBUF, as Linux keeps it), and so the window the server may fill: see
  // HostQueue::receiveWindow. A figure over 256 MiB is ignored.
  void limitReceive(int bytes);

  // What libcurl's callbacks report: a connection's socket opened, or closed.
  void opened(int fd);
  void closed(int fd);

 private:
  std::map<int, std::uint64_t> fds_;  // descriptor → the number of its opening
  int receiveLimit_ = 0;              // 0: the system's own buffer sizes
};

}  // namespace vellix
