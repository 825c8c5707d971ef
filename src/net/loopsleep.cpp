#include "net/loopsleep.h"

#include <algorithm>
#include <vector>

#include "net/stallwatch.h"

namespace vellix {
namespace {

// The longest poll: everything the loop waits for besides the network is in the
// timeout already, so this bounds only how late runUntil's `stop` is asked.
constexpr auto kLongestPoll = std::chrono::milliseconds(1000);

}  // namespace

int pollTimeoutMs(const Transfers& transfers, const HostQueue& hosts, const ViewTwins& twins,
                  Clock::time_point now) {
  auto next = now + kLongestPoll;
  for (const auto& [id, t] : transfers) {
    if (t->waiting) next = std::min(next, t->retryAt);
    if (t->at.live) next = std::min(next, nextLook(*t, now));
    if (std::optional<Clock::time_point> at = twins.dueAt(*t)) next = std::min(next, *at);
  }
  // The pacer changes its mind with time alone too (a hold ends, an image the server is
  // slow to answer turns idle): wake then.
  if (auto at = hosts.releaseAt(now); at && *at > now) next = std::min(next, *at);
  using std::chrono::milliseconds;
  auto wait = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::clamp<long long>(wait, 0, kLongestPoll.count()));
}

std::optional<Clock::time_point> quietUntil(const Transfers& transfers, Clock::time_point now,
                                            std::optional<Clock::time_point> release) {
  std::vector<ViewInFlight> views;
  for (const auto& [id, t] : transfers) {
    if (t->kind != HostQueue::Kind::PageView || !t->at.live || t->orphan) continue;
    views.push_back({t->at.requestSent, t->at.answered, t->at.sentAt,
                     t->pacer ? t->pacer->minRoundTrip() : std::nullopt});
  }
  std::optional<Clock::time_point> until = vellix::quietUntil(now, views);
  // Nor past the moment the pacer lets an image go.
  if (until && release && *release < *until) until = *release;
  return until;
}

}  // namespace vellix
