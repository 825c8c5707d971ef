#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace vellix {

// When to ask a second time for a page view that is still out, on a connection of its
// own. Page views to one host take about the same time at every step of the chain; one
// that takes far longer has mostly lost a segment, request or answer, that TCP sends
// again only when its loss timer fires: for a connection with one small segment in
// flight that is 1.5 round trips plus the 200 ms an ACK may be delayed, six steps of
// the chain at 40 ms. A second request, on a connection of its own, answers in about
// three round trips (its TCP and TLS handshakes, then the request). The figures below
// were measured together (bench/README.md, "Second round"); each one's reason is given.
// Pure bookkeeping: the caller passes the times in.
class ViewHedge {
 public:
  using Clock = std::chrono::steady_clock;

  // Page views timed, the newest ones, for the median: a few slow ones do not move it,
  // and a path whose round trip changes is followed within sixteen steps of the chain.
  static constexpr std::size_t kSamples = 16;
  // Nothing is asked twice before this many page views have been timed: the first ones
  // include their connections' handshakes, and a median of fewer is mostly those.
  static constexpr std::size_t kWarmUp = 8;
  // A page view is asked again once it has taken twice the median (one that lost a
  // segment waits the loss timer on top of the median, which is at least as long), and
  // at least this much longer than it: on a fast line the spread of a few milliseconds
  // is no loss, and 50 ms is under the 200 ms the loss timer waits at least.
  static constexpr auto kMargin = std::chrono::milliseconds(50);
  // At most one page view in kShare is asked twice, after the first: a server whose
  // answers are merely uneven is not asked for every page twice.
  static constexpr std::size_t kShare = 5;

  // A page view arrived whole, this long after its request went out.
  void took(Clock::duration d);
  // How long a page view may take before it is asked for again; nullopt while too few
  // page views have been timed.
  std::optional<Clock::duration> after() const;
  // Whether one more page view may be asked for twice now.
  bool mayHedge() const { return hedged_ < 1 + timed_ / kShare; }
  void hedged() { ++hedged_; }

 private:
  std::deque<Clock::duration> recent_;
  std::size_t timed_ = 0;
  std::size_t hedged_ = 0;
};

}  // namespace vellix
