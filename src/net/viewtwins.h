#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/hedge.h"
#include "net/transfer.h"

namespace vellix {

// The lifecycle of a page view asked for twice (see ViewHedge for when): the twin is a
// transfer of its own, on a connection of its own, and each of the two knows the other
// by its id while both are out. The first answer is the one heard; the other request
// is let go (letGo).
class ViewTwins {
 public:
  // When the page view `t` is to be asked for again; nullopt when it is not to be.
  std::optional<Clock::time_point> dueAt(const Transfer& t) const;
  // The page views due to be asked for again at `now`.
  std::vector<Transfer*> due(const Transfers& transfers, Clock::time_point now) const;
  // The twin of `t`, numbered `id`, to be routed to `t`'s address; `t` knows it from now.
  std::unique_ptr<Transfer> twinOf(Transfer& t, HostQueue::Id id, int maxAttempts);
  // The attempt of `t` ended; `delivered` when it brought the page view whole.
  void ended(const Transfer& t, bool delivered, Clock::duration took);
  void clear() { hedges_.clear(); }

  // The twin of page view `original` brought `o`: whether that is the answer heard. A
  // twin that failed leaves the first request to go on as it would have.
  static bool heard(Transfer& original, const GetOutcome& o);
  // Lets go of `t`, the other of the two once one has the answer (its owner is told
  // nothing of it from now on). True when it is to be ended at once, its slot in `hosts`
  // given back or its place there taken out; false when its request is out and it runs
  // on unheard.
  static bool letGo(Transfer& t, HostQueue& hosts, Clock::time_point now);

 private:
  std::unordered_map<std::string, ViewHedge> hedges_;  // by host key
};

}  // namespace vellix
