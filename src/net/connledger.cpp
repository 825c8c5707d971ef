#include "net/connledger.h"

#include <algorithm>

namespace vellix {

bool ConnectionLedger::admit(const std::string& conn, Id id, bool http1) {
  Use& u = conns_[conn];
  if (!u.inFlight.empty() && (u.http1 || http1)) {
    std::erase_if(u.inFlight, [&](Id other) { return !stillOut_(other); });
    if (!u.inFlight.empty()) {
      ++heldBack_;
      return false;
    }
  }
  u.inFlight.push_back(id);
  if (http1) u.http1 = true;
  return true;
}

void ConnectionLedger::answeredHttp1(const std::string& conn) {
  auto it = conns_.find(conn);
  if (it != conns_.end()) it->second.http1 = true;
}

void ConnectionLedger::ended(const std::string& conn, Id id) {
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  std::vector<Id>& v = it->second.inFlight;
  v.erase(std::remove(v.begin(), v.end(), id), v.end());
  // What the connection speaks is kept while it idles: a request that may multiplex can
  // be the next to take an idle HTTP/1.1 connection, and one more must not follow it
  // there. (Should the same four addresses come to name a new connection, the worst is a
  // request held back that could have shared it.)
}

std::string connectionKey(const char* localIp, int localPort, const char* peerIp, int peerPort) {
  std::string key = localIp ? localIp : "";
  key += ':';
  key += std::to_string(localPort);
  key += '>';
  key += peerIp ? peerIp : "";
  key += ':';
  key += std::to_string(peerPort);
  return key;
}

}  // namespace vellix
