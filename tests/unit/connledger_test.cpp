#include "net/connledger.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "net/socketwatch.h"

namespace vellix {
namespace {

// Each step: a request about to go out on connection "a" or "b", an HTTP/1.x answer on
// one, or the end of a request.
TEST(ConnectionLedger, AnHttp1ConnectionCarriesOneRequestAtATime) {
  // Whole: the request's answer is all in, though its end is not told yet.
  enum Op { Send, Answer1, Whole, End };
  struct Step {
    Op op;
    const char* conn;
    ConnectionLedger::Id id;
    bool http1 = false;  // Send: the transfer asks for HTTP/1.1 alone
    bool admitted = true;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t heldBack;
  };
  const Case cases[] = {
      {"multiplexing requests share a connection", {{Send, "a", 1}, {Send, "a", 2}, {Send, "a", 3}}, 0},
      {"an HTTP/1.1-only request on a busy connection",
       {{Send, "a", 1}, {Send, "a", 2, true, false}}, 1},
      {"a multiplexing request behind an HTTP/1.1-only one (libcurl before 8.5.0)",
       {{Send, "a", 1, true}, {Send, "a", 2, false, false}, {Send, "b", 2}}, 1},
      {"a connection that answered over HTTP/1.1",
       {{Send, "a", 1}, {Answer1, "a", 1}, {Send, "a", 2, false, false}}, 1},
      {"one after the other on an HTTP/1.1 connection",
       {{Send, "a", 1, true}, {End, "a", 1}, {Send, "a", 2, true}, {End, "a", 2}, {Send, "a", 3}},
       0},
      {"the end of another request leaves the busy one busy",
       {{Send, "a", 1, true}, {End, "a", 7}, {Send, "a", 2, false, false}}, 1},
      {"an answer taken in whole before its end is told",
       {{Send, "a", 1, true}, {Whole, "a", 1}, {Send, "a", 2, true}, {Send, "a", 3, false, false}},
       1},
      {"an idle HTTP/1.1 connection taken by a request that may multiplex",
       {{Send, "a", 1, true}, {End, "a", 1}, {Send, "a", 2}, {Send, "a", 3, false, false}}, 1},
      {"other connections are not held back",
       {{Send, "a", 1, true}, {Send, "b", 2, true}, {Send, "c", 3}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<ConnectionLedger::Id> done;
    ConnectionLedger ledger([&done](ConnectionLedger::Id id) { return !done.count(id); });
    for (const Step& s : c.steps) {
      switch (s.op) {
        case Send:
          EXPECT_EQ(ledger.admit(s.conn, s.id, s.http1), s.admitted) << "request " << s.id;
          break;
        case Answer1:
          ledger.answeredHttp1(s.conn);
          break;
        case Whole:
          done.insert(s.id);
          break;
        case End:
          ledger.ended(s.conn, s.id);
          break;
      }
    }
    EXPECT_EQ(ledger.heldBack(), c.heldBack);
  }
}

TEST(ConnectionLedger, KeyNamesBothEnds) {
  EXPECT_EQ(connectionKey("127.0.0.1", 40000, "127.0.0.1", 443), "127.0.0.1:40000>127.0.0.1:443");
  EXPECT_NE(connectionKey("::1", 40000, "::1", 443), connectionKey("::1", 40001, "::1", 443));
}

// A socket whose close libcurl never reported (7.88.0 to 8.1.x, for one closed before it
// connected) is not its host's any more once its number names another socket.
TEST(HostSockets, AReusedDescriptorIsNotTakenForTheOldSocket) {
  HostSockets a, b;
  a.opened(900);
  a.opened(901);
  EXPECT_EQ(a.live(), (std::vector<int>{900, 901}));
  b.opened(900);  // 900 was closed without a word and the number given out again
  EXPECT_EQ(a.live(), (std::vector<int>{901}));
  EXPECT_EQ(b.live(), (std::vector<int>{900}));
  b.closed(900);
  a.opened(900);
  EXPECT_EQ(a.live(), (std::vector<int>{900, 901}));
  a.closed(901);
  a.closed(900);
  EXPECT_TRUE(a.live().empty());
  EXPECT_TRUE(b.live().empty());
}

int receiveBuffer(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
  return v;
}

// The limit reaches the host's sockets open when it is set and those opened later, and
// no other host's: twice the figure, as Linux keeps it, on every system.
TEST(HostSockets, AReceiveLimitHoldsForTheHostsSocketsOpenAndLater) {
  constexpr int kLimit = 20000;
  auto held = [](int fd) {
    int v = receiveBuffer(fd);
    return v >= 2 * kLimit - 1024 && v <= 2 * kLimit + 1024;
  };
  HostSockets host, other;
  const int open = socket(AF_INET, SOCK_STREAM, 0);
  const int otherHosts = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(open, 0);
  ASSERT_GE(otherHosts, 0);
  host.opened(open);
  other.opened(otherHosts);
  ASSERT_FALSE(held(open)) << "the system's own size is far larger";
  host.limitReceive(kLimit);
  EXPECT_TRUE(held(open)) << receiveBuffer(open);
  EXPECT_FALSE(held(otherHosts));
  const int later = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(later, 0);
  host.opened(later);
  EXPECT_TRUE(held(later)) << receiveBuffer(later);
  for (int fd : {open, otherHosts, later}) close(fd);
  host.closed(open);
  host.closed(later);
  other.closed(otherHosts);
}

}  // namespace
}  // namespace vellix
