#pragma once

#include <map>
#include <string>
#include <utility>

#include "net/hostqueue.h"
#include "net/request.h"
#include "net/retrypolicy.h"
#include "net/throttle.h"
#include "net/transfer.h"

namespace vellix {

// The hosts that throttle the run, as the client's loop meets their answers: a Throttle
// by host and kind of request, the host queue told to hold that kind, the user and the
// progress line told once a host begins.
class HostThrottles {
 public:
  HostThrottles(HostQueue& hosts, const ClientOptions& options) : hosts_(hosts), opt_(options) {}

  // Whether the answer that ended the attempt of `t` makes it wait for its host's
  // throttling: then it is queued again for its host. A throttling that went on too
  // long turns `v` into a failure instead.
  bool step(Transfer& t, const AttemptFacts& facts, Verdict& v, double jitter);
  void clear();

 private:
  HostQueue& hosts_;
  const ClientOptions& opt_;
  std::map<std::pair<std::string, HostQueue::Kind>, Throttle> throttles_;
  int on_ = 0;  // throttlings that are on
};

}  // namespace vellix
