#include "net/socketwatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace vellix {
namespace {

// A loopback listener; connect() to it completes at once.
struct Listener {
  int fd = -1;
  sockaddr_in addr{};
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int connected() const {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(c);
      return -1;
    }
    return c;
  }
};

// How far a setup got is read off its own sockets: open or closed by then, and only
// while the attempt watches them.
TEST(AttemptSockets, TellWhetherTheSetupsTcpConnectionStood) {
  Listener l;
  ASSERT_GE(l.fd, 0);
  HostSockets host;

  auto silent = std::make_unique<AttemptSockets>(host);
  const int unconnected = ::socket(AF_INET, SOCK_STREAM, 0);
  silent->opened(unconnected);
  EXPECT_FALSE(silent->tcpUp()) << "a socket that never connected";
  host.closed(unconnected);
  ::close(unconnected);
  EXPECT_FALSE(silent->tcpUp());

  AttemptSockets up(host);
  const int c = l.connected();
  ASSERT_GE(c, 0);
  up.opened(c);
  EXPECT_TRUE(up.tcpUp()) << "open and connected";
  // libcurl closes a setup that timed out before the attempt is read: what the socket
  // was at its close stays, even once the number is another socket's.
  host.closed(c);
  ::close(c);
  const int reused = ::socket(AF_INET, SOCK_STREAM, 0);
  host.opened(reused);
  EXPECT_TRUE(up.tcpUp()) << "connected when it closed";
  EXPECT_FALSE(silent->tcpUp()) << "another attempt's socket is not this one's";
  host.closed(reused);
  ::close(reused);
}

}  // namespace
}  // namespace vellix
