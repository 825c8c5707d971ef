#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "runner.h"
#include "socketwatch.h"

namespace vellix {

// The runner over libcurl's multi interface; see Runner. Transfers that ask for HTTP/1.1
// alone (EasySettings::poolsApart) run on a multi handle of their own, the others on the
// main one: libcurl 7.88 marks a host's connections as unable to multiplex after any
// HTTP/1.x answer from that host, so an image asked for after a page view's HTTP/1.1
// answer would open another HTTP/2 connection rather than join the busy one. Each multi
// handle keeps its own connection cache, which that mark cannot cross. One poll waits on
// both: the main handle's, given the other's sockets.
class CurlRunner : public Runner {
 public:
  explicit CurlRunner(int maxConnectionsPerHost);
  ~CurlRunner() override;
  CurlRunner(const CurlRunner&) = delete;
  CurlRunner& operator=(const CurlRunner&) = delete;

  bool add(Transfer& t, const EasySettings& settings) override;
  void remove(Transfer& t) override;
  void perform() override;
  std::vector<EndedAttempt> ended() override;
  void poll(int timeoutMs) override;
  HandleFacts facts(const Transfer& t) const override;
  bool sawLoss(const std::string& hostKey) const override;

 private:
  // By host; std::map keeps each where libcurl's socket callbacks point, so it is
  // declared before the multi handle, whose cleanup closes the sockets it still holds.
  std::map<std::string, HostSockets> sockets_;
  CURLM* multi_ = nullptr;
  CURLM* apart_ = nullptr;
  std::unordered_map<CURL*, CURLM*> owner_;  // each added handle's multi handle
  // The apart handle's sockets and what it waits for on each (CURL_POLL_*).
  std::map<curl_socket_t, int> apartSockets_;
};

}  // namespace vellix
