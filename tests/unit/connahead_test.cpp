// Connections opened ahead: the socket itself against a loopback listener, and the
// client on a loopback server that closes every connection, where the next page view's
// connection is opened before it is asked for (libcurl 8.0.0 and later only).

#include "net/connahead.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/httpclient.h"

namespace vellix {
namespace {

using Clock = std::chrono::steady_clock;

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no loopback listener";
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Takes the socket once it stands, within a second.
int takeWhenConnected(ConnectionAhead& c, const sockaddr_in& a) {
  const auto until = Clock::now() + std::chrono::seconds(1);
  int fd = -1;
  while (fd < 0 && c.usable() && Clock::now() < until) {
    fd = c.take(reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return fd;
}

TEST(ConnectionAhead, HandsItsSocketOnlyForItsOwnAddressWhileTheServerKeepsIt) {
  int port = 0;
  const int lfd = listenLoopback(port);
  ASSERT_GE(lfd, 0);
  EXPECT_EQ(ConnectionAhead::open("not an address", port), nullptr);
  EXPECT_EQ(ConnectionAhead::open("127.0.0.1", 0), nullptr);

  auto c = ConnectionAhead::open("127.0.0.1", port);
  ASSERT_NE(c, nullptr);
  const int srv = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(srv, 0);
  // Another port, or the other family, is not its address: it stays.
  const sockaddr_in other = loopback(port == 65535 ? 1 : port + 1);
  EXPECT_EQ(c->take(reinterpret_cast<const sockaddr*>(&other), sizeof other), -1);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  EXPECT_EQ(c->take(reinterpret_cast<const sockaddr*>(&v6), sizeof v6), -1);
  EXPECT_TRUE(c->usable());
  const int fd = takeWhenConnected(*c, loopback(port));
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(c->usable());  // handed over once
  // The socket handed over is the one the server accepted.
  ASSERT_EQ(::send(fd, "x", 1, 0), 1);
  char got = 0;
  EXPECT_EQ(::recv(srv, &got, 1, 0), 1);
  EXPECT_EQ(got, 'x');
  ::close(fd);
  ::close(srv);

  // One the server closed before it was used is not handed over.
  auto closed = ConnectionAhead::open("127.0.0.1", port);
  ASSERT_NE(closed, nullptr);
  ::close(::accept(lfd, nullptr, nullptr));
  const auto until = Clock::now() + std::chrono::seconds(1);
  while (closed->usable() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(closed->usable());
  const sockaddr_in a = loopback(port);
  EXPECT_EQ(closed->take(reinterpret_cast<const sockaddr*>(&a), sizeof a), -1);
  ::close(lfd);

  // Nor one refused.
  auto refused = ConnectionAhead::open("127.0.0.1", port);
  if (refused) {
    EXPECT_EQ(takeWhenConnected(*refused, loopback(port)), -1);
    EXPECT_FALSE(refused->usable());
  }
}

// An HTTP/1.1 server on loopback that answers each request with 200 and closes the
// connection; it notes, for each connection, when it was accepted (in the order of its
// events) and which path came on it.
class ClosingServer {
 public:
  ClosingServer() {
    lfd_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ClosingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& [fd, c] : conns_) ::close(fd);
    ::close(lfd_);
  }
  int port() const { return port_; }

  struct Conn {
    int acceptedAt = 0;  // the event number of its accept
    int answeredAt = 0;  // of its answer; 0 for none
    std::string path;
  };
  // Every connection the server has seen, after stop().
  std::vector<Conn> seen() {
    // The client has closed its sockets: each one's end is seen within a poll or two.
    const auto until = Clock::now() + std::chrono::seconds(2);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    } while (open_ > 0 && Clock::now() < until);
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::vector<Conn> out = done_;
    for (auto& [fd, c] : conns_) out.push_back(c.conn);
    return out;
  }

 private:
  struct Open {
    Conn conn;
    std::string in;
  };
  void run() {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!stop_ && Clock::now() < until) {
      std::vector<pollfd> fds{{lfd_, POLLIN, 0}};
      for (auto& [fd, c] : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd >= 0) conns_[fd].conn.acceptedAt = ++events_;
        open_ = static_cast<int>(conns_.size());
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        serve(fds[i].fd);
      }
    }
  }
  void serve(int fd) {
    Open& o = conns_[fd];
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) o.in.append(buf, static_cast<std::size_t>(n));
    const bool whole = o.in.find("\r\n\r\n") != std::string::npos;
    if (whole) {
      const std::size_t sp = o.in.find(' ');
      o.conn.path = o.in.substr(sp + 1, o.in.find(' ', sp + 1) - sp - 1);
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\npage";
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      o.conn.answeredAt = ++events_;
    }
    if (whole || n <= 0) {
      done_.push_back(o.conn);
      ::close(fd);
      conns_.erase(fd);
      open_ = static_cast<int>(conns_.size());
    }
  }

  int lfd_ = -1, port_ = 0, events_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::map<int, Open> conns_;
  std::vector<Conn> done_;
  std::thread thread_;
};

TEST(ConnectionAhead, NextPageViewsConnectionStandsBeforeItIsAskedForOnAClosingServer) {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  ClosingServer server;
  constexpr int kPages = 7;
  {
    HttpClient client{ClientOptions{}};
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/view/";
    // One page view after another, as a book's chain goes.
    for (int n = 1; n <= kPages; ++n) {
      bool done = false;
      GetRequest req;
      req.url = base + std::to_string(n);
      req.pageView = true;
      req.onDone = [&done](GetOutcome&& o) {
        EXPECT_FALSE(o.err) << o.err.message();
        EXPECT_EQ(o.body, "page");
        done = true;
      };
      client.add(std::move(req));
      const auto until = Clock::now() + std::chrono::seconds(5);
      client.runUntil([&] { return done || Clock::now() > until; });
      ASSERT_TRUE(done) << n;
    }
  }
  std::map<std::string, ClosingServer::Conn> byPath;
  int unused = 0;
  for (const auto& c : server.seen()) {
    if (c.path.empty()) {
      ++unused;
    } else {
      byPath[c.path] = c;
    }
  }
  ASSERT_EQ(byPath.size(), static_cast<std::size_t>(kPages));
  // Once three page views have each come on a connection of their own, the next view's
  // connection is opened as the one before it goes out: accepted before that one's
  // answer. The last one opened is never used.
  // libcurl before 8.0.0 cannot take a socket handed over as connected.
  const bool ahead = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
  for (int n = 2; n <= kPages; ++n) {
    const auto& c = byPath["/view/" + std::to_string(n)];
    const auto& before = byPath["/view/" + std::to_string(n - 1)];
    SCOPED_TRACE(n);
    EXPECT_EQ(c.acceptedAt < before.answeredAt, ahead && n >= 5);
  }
  EXPECT_EQ(unused, ahead ? 1 : 0);
}

}  // namespace
}  // namespace vellix
