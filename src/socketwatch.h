#pragma once

#include <set>

namespace vellix {

// The open sockets of one host's connections, learned from libcurl's socket callbacks
// (libcurl tells an ended transfer's socket only when no other transfer shares the
// connection). Its address must stay put while libcurl holds connections that it saw.
class HostSockets {
 public:
  // Has the easy handle (a CURL*) report the sockets it opens and closes to `sockets`.
  static void watch(void* easy, HostSockets& sockets);

  // Whether one of the host's connections has lost packets so far (see tcpSawLoss).
  bool sawLoss() const;

 private:
  friend struct SocketCallbacks;
  std::set<int> fds_;
};

}  // namespace vellix
