#include "net/pathlearning.h"

#include <optional>

#include "net/attemptfacts.h"

namespace vellix {

void learnPath(HostQueue& hosts, const Transfer& t, int code, const HandleFacts& handle,
               const Runner& runner, bool alwaysApart) {
  // A transfer that asked for HTTP/1.1 alone says nothing of what the host speaks.
  if (std::optional<bool> multiplexed = answeredMultiplexed(code, handle);
      multiplexed && !t.at.http1Only) {
    hosts.learnedProtocol(t.hostKey, *multiplexed, t.kind);
  }
  if (t.kind == HostQueue::Kind::Image && handle.responseCode != 0) {
    hosts.imageConnection(t.hostKey, handle.connects > 0);
  }
  // A page view asked for again opens a connection of its own whatever the host does.
  if (t.kind == HostQueue::Kind::PageView && handle.responseCode != 0 && !t.isHedge) {
    hosts.viewConnection(t.hostKey, handle.connects > 0);
  }
  if (!hosts.chainApart(t.hostKey) && (alwaysApart || runner.sawLoss(t.hostKey))) {
    hosts.sawLoss(t.hostKey);
  }
}

}  // namespace vellix
