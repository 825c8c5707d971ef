#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

namespace vellix {

class AttemptSockets;

// A TCP connection opened before the transfer that will use it exists, and handed to
// that transfer's handle as already connected: on a server that closes every
// connection, the next page view's connection stands by the time it is asked for, and
// its step costs one round trip less. Needs libcurl 8.0.0 or later (handsConnected).
class ConnectionAhead {
 public:
  // Starts connecting to a numeric address; nullptr when it cannot (not an address, no
  // socket).
  static std::unique_ptr<ConnectionAhead> open(const std::string& ip, long port);
  ~ConnectionAhead();
  ConnectionAhead(const ConnectionAhead&) = delete;
  ConnectionAhead& operator=(const ConnectionAhead&) = delete;

  // Whether libcurl takes a socket handed to it as connected: before 8.0.0 it calls
  // connect() on it again and fails ("Transport endpoint is already connected", curl
  // issue 10626, mended in 8.0.0).
  static bool handsConnected();

  // Whether it can still be handed over: not failed, not closed by the server.
  bool usable() const;

  // Points the easy handle's socket callbacks here: the first connection it opens to
  // this address gets this socket, handed over as connected, where it stands by then;
  // any other gets a socket of its own. Every socket is reported to `attempt`, as
  // HostSockets::watch does. It must outlive the handle.
  void offerTo(void* easy, AttemptSockets& attempt);

  // The socket for a connection to `addr`, which the caller then owns; -1 when it is
  // for another address, still connecting or unusable (kept, or closed, accordingly).
  int take(const sockaddr* addr, socklen_t len);

 private:
  ConnectionAhead() = default;
  struct Callbacks;

  int fd_ = -1;
  sockaddr_storage addr_{};
  socklen_t len_ = 0;
  AttemptSockets* attempt_ = nullptr;
  int handed_ = -1;  // the descriptor handed over, until libcurl's socket options call
};

}  // namespace vellix
