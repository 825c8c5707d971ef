#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/connahead.h"
#include "net/runner.h"
#include "net/socketwatch.h"

namespace vellix {

// The runner over one libcurl multi handle; see Runner.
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
  void limitReceive(const std::string& hostKey, std::size_t bytes) override;
  bool openAhead(const std::string& hostKey, const std::string& ip, long port) override;

 private:
  void offerAhead(const Transfer& t, CURL* e, AttemptSockets& attempt);

  // By host; std::map keeps each where libcurl's socket callbacks point, so it is
  // declared before the multi handle, whose cleanup closes the sockets it still holds.
  std::map<std::string, HostSockets> sockets_;
  // Connections opened ahead by host, until a page view's handle is offered one; then by
  // the attempt's serial, until its handle is freed.
  std::map<std::string, std::unique_ptr<ConnectionAhead>> ahead_;
  std::map<std::uint64_t, std::unique_ptr<ConnectionAhead>> offered_;
  // Each running attempt's setup sockets, by its handle; freed after the handle.
  std::map<CURL*, std::unique_ptr<AttemptSockets>> attempts_;
  CURLM* multi_ = nullptr;
};

}  // namespace vellix
