#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/curleasy.h"
#include "net/hostqueue.h"
#include "net/transfer.h"

namespace vellix {

// An attempt that ended: its transfer's id, the attempt's serial (Attempt::serial) and
// the result code (a CURLcode).
struct EndedAttempt {
  HostQueue::Id id = 0;
  std::uint64_t serial = 0;
  int code = 0;
};

// What runs the client's attempts: the one place that drives libcurl's multi interface
// (CurlRunner), or a play of answers for tests. A runner feeds an attempt's bytes
// through the callbacks of curlcallbacks.h, which fill its Attempt, and tells of an
// attempt that ended only through ended(); the client's loop asks it nothing else.
class Runner {
 public:
  virtual ~Runner() = default;

  // Starts the attempt `t.at` at `t`'s current hop; false when it cannot (no memory).
  virtual bool add(Transfer& t, const EasySettings& settings) = 0;
  // Stops the attempt of `t` (ended or not) and frees what the runner held for it.
  virtual void remove(Transfer& t) = 0;
  // Moves every attempt on as far as the network lets it, without waiting.
  virtual void perform() = 0;
  // The attempts that ended since the last call, in the order they ended.
  virtual std::vector<EndedAttempt> ended() = 0;
  // Waits at most `timeoutMs` for the network to have something for perform().
  virtual void poll(int timeoutMs) = 0;
  // What the handle of `t`'s running attempt knows of it now.
  virtual HandleFacts facts(const Transfer& t) const = 0;
  // Whether one of the host's connections has lost packets so far (see HostSockets).
  virtual bool sawLoss(const std::string& hostKey) const = 0;
  // Holds the receive window of each of the host's connections, open now or later, to
  // about `bytes` (see HostQueue::receiveWindow).
  virtual void limitReceive(const std::string& hostKey, std::size_t bytes) = 0;
  // Opens a TCP connection to a numeric address of the host for its next page view (see
  // ConnectionAhead), unless one is open already; false where it cannot hand one over.
  virtual bool openAhead(const std::string& hostKey, const std::string& ip, long port) {
    (void)hostKey, (void)ip, (void)port;
    return false;
  }
};

}  // namespace vellix
