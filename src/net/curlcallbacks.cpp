/*
 * Turns libcurl's C callbacks into calls on the attempt's AttemptEvents: each casts `user` back to
 * its EasyHandle and passes the handle's key along.
 */
#include "net/curlcallbacks.h"

#include <string_view>

#include "net/curleasy.h"

namespace vellix {

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* h = static_cast<EasyHandle*>(user);
  const std::size_t len = size * count;
  // The view points into libcurl's own buffer, which holds only for this call, so the receiver
  // must copy what it keeps.
  return h->events->headerLine(h->key, std::string_view(data, len)) ? len : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* h = static_cast<EasyHandle*>(user);
  const std::size_t len = size * count;
  return h->events->bodyBytes(h->key, std::string_view(data, len)) ? len : 0;
}

int onPrereq(void* user, char* connPrimaryIp, char* connLocalIp, int primaryPort,
             int localPort) {
  auto* h = static_cast<EasyHandle*>(user);
  SentOn on;
  // libcurl names the peer's address before the local one.
  on.localIp = connLocalIp ? connLocalIp : "";
  on.localPort = localPort;
  on.peerIp = connPrimaryIp ? connPrimaryIp : "";
  on.peerPort = primaryPort;
  return h->events->sending(h->key, on) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace vellix
