#pragma once

#include <cstdint>
#include <map>
#include <optional>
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
class HostSockets;

// The sockets that one attempt's handle opened while it set up a connection, so that a
// failed setup can say how far it got: whether a TCP connection to the first hop stood.
// libcurl 8 reports its connect time only once the whole chain (proxy tunnel, TLS) is
// up, and 7.88 once TCP is up, so neither tells a stalled TLS handshake from a silent
// TCP peer on both; the sockets themselves do. Its address must stay put while the
// handle lives.
class AttemptSockets {
 public:
  explicit AttemptSockets(HostSockets& host) : host_(host) {}
  AttemptSockets(const AttemptSockets&) = delete;
  AttemptSockets& operator=(const AttemptSockets&) = delete;
  ~AttemptSockets();

  // Whether one of the sockets it opened had a connected peer: now, while it is open,
  // or at the moment libcurl closed it.
  bool tcpUp() const;

  // What the sockopt callback reports: a socket opened for the handle's connection.
  void opened(int fd);

 private:
  HostSockets& host_;
  std::vector<std::uint64_t> openings_;
};

class HostSockets {
 public:
  // Has the easy handle (a CURL*) report the sockets it opens and closes to `sockets`,
  // and those it opens for its own setup to `attempt` as well.
  static void watch(void* easy, HostSockets& sockets, AttemptSockets& attempt);

  // Whether one of the host's connections has lost packets so far (see tcpSawLoss).
  bool sawLoss() const;

  // The descriptors of the host's sockets that are still its own.
  std::vector<int> live() const;

  // Caps the receive buffer of each of the host's sockets, open now or later, at twice
  // `bytes` (SO_RCVBUF, as Linux keeps it), and so the window the server may fill: see
  // HostQueue::receiveWindow. A figure over 256 MiB is ignored.
  void limitReceive(int bytes);

  // What libcurl's callbacks report: a connection's socket opened (its number of
  // opening returned), or closed.
  std::uint64_t opened(int fd);
  void closed(int fd);

  // For AttemptSockets: whether the socket of that opening has (or had, when it closed
  // while watched) a connected peer; watching keeps that answer once the socket closes,
  // until forget().
  bool peerUp(std::uint64_t opening) const;
  void watchSetup(std::uint64_t opening);
  void forget(std::uint64_t opening);

 private:
  std::map<int, std::uint64_t> fds_;  // descriptor → the number of its opening
  // Openings of running attempts' setups → whether the peer stood when it closed
  // (nullopt while open).
  std::map<std::uint64_t, std::optional<bool>> setups_;
  int receiveLimit_ = 0;              // 0: the system's own buffer sizes
};

}  // namespace vellix
