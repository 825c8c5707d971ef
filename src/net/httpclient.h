#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/clock.h"
#include "net/connledger.h"
#include "base/deferredcalls.h"
#include "net/hostqueue.h"
#include "net/hostthrottles.h"
#include "net/request.h"
#include "net/retrypolicy.h"
#include "net/routing.h"
#include "net/runner.h"
#include "net/stallwatch.h"
#include "net/transfer.h"
#include "net/viewtwins.h"

namespace vellix {

struct Transfer;

// One client per run: every transfer runs on one runner (libcurl's multi interface, see
// curlRunner) in the calling thread. Shaped as add / one round / finished: `add` queues
// a GET, `round` moves every transfer on by one poll of the network, and each attempt
// that ends passes through `finished`, which asks decide() what follows and applies it:
// a retry, a redirect, or the outcome handed to `onDone`.
class HttpClient : private AttemptEvents {
 public:
  explicit HttpClient(ClientOptions options = {});
  // Runs its attempts on `runner`, in the time of `clock`, spreading its retry and
  // throttle delays by the factors `jitter` gives (0.75 to 1.25; drawn at random when
  // none is given). Tests play answers on a runner and a clock of their own, with a
  // fixed factor where they time the delays.
  HttpClient(ClientOptions options, std::unique_ptr<Runner> runner,
             Clock& clock = SystemClock::instance(), std::function<double()> jitter = {});
  // Abandons transfers still running (closes their files), never blocks long.
  ~HttpClient() override;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Queues the GET; `onDone` runs later, from inside a round, after the page file (if
  // any) is closed.
  void add(GetRequest request);
  // Runs `fn` from inside the loop at its next turn.
  void defer(std::function<void()> fn) { deferred_.add(std::move(fn)); }
  // One round: due retries, one poll of the network, ended attempts, deferred calls.
  // Returns false when nothing is left that could make progress.
  bool round();

  // Runs rounds until done() or stop() is true, or nothing is left.
  void runUntil(const std::function<bool()>& done, const std::function<bool()>& stop = {});
  // Drives all transfers until wg.count() == 0 or stop() returns true.
  void wait(WaitGroup& wg, const std::function<bool()>& stop = {}) {
    runUntil([&wg] { return wg.count() <= 0; }, stop);
  }

  // Removes every transfer and closes its file at once. Abandoned transfers report
  // nothing: neither their `onDone` nor anything else is called.
  void abandon();

  const ClientOptions& options() const { return opt_; }

 private:
  // What the runner hands in for a running attempt (AttemptEvents).
  bool sending(const AttemptKey& key, const SentOn& on) override;
  bool headerLine(const AttemptKey& key, std::string_view line) override;
  bool bodyBytes(const AttemptKey& key, std::string_view bytes) override;

  void openAheadFor(const Transfer& view);
  Transfer* find(HostQueue::Id id) const;
  // The transfer whose attempt `serial` is still the one running, or nullptr.
  Transfer* current(HostQueue::Id id, std::uint64_t serial) const;
  void route(Transfer* t, const std::string& url);
  void failLater(Transfer* t, Error cause);
  void pump(const std::string& hostKey);
  void pumpAll();
  void launch(Transfer* t);
  void endAttempt(Transfer* t);
  void finished(Transfer* t, int code);
  void complete(Transfer* t, GetOutcome&& o);
  void fireRetries();
  void askSlowViewsAgain();
  void twinAnswered(HostQueue::Id original, GetOutcome&& o);
  // The other of a page view asked twice, once one has the answer (see ViewTwins::letGo).
  void letGo(Transfer* t);
  // Ends each attempt that is still the current one of its transfer.
  void endEach(const std::vector<EndedAttempt>& ended);
  double jitter();  // a factor for the retry and throttle delays, 0.75 to 1.25

  ClientOptions opt_;
  Clock& clock_;
  std::unique_ptr<Runner> runner_;
  std::optional<NetworkEnvironment> env_;  // read at the first request
  Transfers transfers_;
  HostQueue::Id nextId_ = 1;
  std::uint64_t nextSerial_ = 1;
  HostQueue hosts_;
  std::unordered_map<std::string, std::uint64_t> hostReceived_;  // bytes, by host key
  AnswersByPort answersByPort_;
  // By host key, the address the latest page view's connection went to, directly.
  struct Peer {
    std::string ip;
    long port = 0;
  };
  std::unordered_map<std::string, Peer> viewPeers_;
  ConnectionLedger ledger_{[this](HostQueue::Id id) {
    const Transfer* t = find(id);
    return t && awaitsAnswer(*t, *runner_);
  }};
  ViewTwins twins_;
  HostThrottles throttles_{hosts_, opt_};
  DeferredCalls deferred_;
  std::function<double()> jitter_;  // given, else drawn from rng_
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace vellix
