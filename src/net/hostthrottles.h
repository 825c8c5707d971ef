#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "net/decision.h"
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

  // What the answer that ended the attempt of `t` makes of its host's throttling: nullopt
  // when it does not throttle (it ends a throttling that was on), else how long `t`
  // waits, or that the throttling went on too long. The host queue holds that kind of
  // request meanwhile. `now` and `wallNow` are the loop's clock and the wall clock.
  std::optional<ThrottleCall> answered(const Transfer& t, const AttemptFacts& facts,
                                       double jitter, Clock::time_point now, std::time_t wallNow);
  void clear();

 private:
  HostQueue& hosts_;
  const ClientOptions& opt_;
  std::map<std::pair<std::string, HostQueue::Kind>, Throttle> throttles_;
  int on_ = 0;  // throttlings that are on
};

}  // namespace vellix
