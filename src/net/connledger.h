#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellix {

// Which requests each connection carries, so that an HTTP/1.x connection never takes a
// second request while one is out on it, whatever libcurl decided.
//
// libcurl before 8.5.0 ("url: ConnectionExists revisited") picks a connection for a
// transfer that asks for HTTP/2 by the host's "can multiplex" flag, not by the
// connection's own protocol, and checks the stream limit only on real HTTP/2
// connections: such a transfer can be handed an HTTP/1.1 connection that is still busy.
// Its request is then written behind the first, and whichever transfer reads the socket
// first takes the first answer: two pages swapped, each byte-exact for the other. Debian
// 12's libcurl (7.88.1) has that code. The pools are kept apart (see newEasy); this is
// the guard that holds whatever the library does.
//
// A connection is known by its four addresses ("local>peer"), which name one TCP
// connection for as long as it is open, where a socket's number may be reused at once.
class ConnectionLedger {
 public:
  using Id = std::uint64_t;

  // `stillOut` says whether a request counted on a connection still waits for the rest
  // of its answer: libcurl may send the next request on an HTTP/1.1 connection in the
  // same round as it takes in the end of the last answer, before that transfer's end is
  // read and told here.
  explicit ConnectionLedger(std::function<bool(Id)> stillOut) : stillOut_(std::move(stillOut)) {}

  // Whether the request of transfer `id` may go out on `conn` now; when it may, it is
  // counted there until ended(). `http1` says the transfer speaks HTTP/1.x only.
  bool admit(const std::string& conn, Id id, bool http1);
  // An answer on `conn` came over HTTP/1.x.
  void answeredHttp1(const std::string& conn);
  // The request of `id` on `conn` is over (its attempt ended); none when `conn` is "".
  void ended(const std::string& conn, Id id);

  // Requests refused so far.
  std::uint64_t heldBack() const { return heldBack_; }

 private:
  struct Use {
    std::vector<Id> inFlight;
    bool http1 = false;  // known to speak HTTP/1.x
  };
  std::function<bool(Id)> stillOut_;
  std::unordered_map<std::string, Use> conns_;
  std::uint64_t heldBack_ = 0;
};

// The ledger's name of a connection.
std::string connectionKey(const char* localIp, int localPort, const char* peerIp, int peerPort);

}  // namespace vellix
