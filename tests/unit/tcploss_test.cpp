/*
 * Tests the reading of a connection's loss counters and the rule that turns two counts into a
 * lossy-path verdict. The answer of tcpSawLoss has three states, true, false or no value, and the
 * tests keep "nothing lost" apart from "nothing to read". A loopback connection supplies a real
 * socket, while plain numbers drive lossyPath.
 */
#include "net/tcploss.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/platform.h"

namespace vellix {
namespace {

// A connected loopback pair: no packet is ever lost or reordered on it.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;
  LoopbackPair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, so the system picks a free one; getsockname writes it back into
    // `a` for the connect below.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the connection before accept is called, so one thread can play
    // both ends. A failure at any step leaves server at -1, which the test checks.
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    server = ::accept(listener, nullptr, nullptr);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(TcpSawLoss, ACleanConnectionHasLostNothing) {
  LoopbackPair p;
  ASSERT_GE(p.server, 0);
  const char bytes[4096] = {};
  ASSERT_EQ(::write(p.server, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  char in[4096];
  ASSERT_GT(::read(p.client, in, sizeof in), 0);
  std::optional<bool> lost = tcpSawLoss(p.client);
  if (!VELLIX_LINUX) {
    EXPECT_FALSE(lost.has_value()) << "no counters where the system has none";
    return;
  }
  ASSERT_TRUE(lost.has_value());
  EXPECT_FALSE(*lost);
}

TEST(TcpSawLoss, ALossyPathIsAFewLostSegmentsAndOneInTwoHundred) {
  struct Case {
    std::uint64_t lost, all;
    bool lossy;
  };
  // Both limits must hold: at least four lost, and lost times 200 no less than all. 4 × 200 = 800
  // makes 4 of 800 lossy and 4 of 801 not, while 3 of 100 fails on the count alone.
  const Case cases[] = {
      {0, 0, false},       {0, 10000, false},  {1, 10, false},  // one tail loss probe
      {3, 100, false},     {4, 100, true},     {4, 800, true},  {4, 801, false},
      {100, 11000, true},  {50, 20000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossyPath(c.lost, c.all), c.lossy) << c.lost << " of " << c.all;
  }
}

TEST(TcpSawLoss, NotATcpSocketTellsNothing) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_FALSE(tcpSawLoss(fds[0]).has_value());
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(tcpSawLoss(-1).has_value());
}

}  // namespace
}  // namespace vellix
