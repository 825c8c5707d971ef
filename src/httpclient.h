#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "connledger.h"
#include "hedge.h"
#include "hostqueue.h"
#include "proxy.h"
#include "request.h"
#include "retrypolicy.h"
#include "runner.h"
#include "throttle.h"

struct curl_slist;

namespace vellix {

struct Transfer;

// One client per run: every transfer runs on one libcurl multi loop in the calling
// thread. Shaped as add / one round / finished: `add` queues a GET, `round` moves every
// transfer on by one poll of the network, and each attempt that ends passes through
// `finished`, which retries, follows a redirect or hands the outcome to `onDone`.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  // Runs its attempts on `runner` (tests play answers on one of their own).
  HttpClient(ClientOptions options, std::unique_ptr<Runner> runner);
  ~HttpClient();  // abandons transfers still running (closes their files), never blocks long
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Queues the GET; `onDone` runs later, from inside a round, after the page file (if
  // any) is closed.
  void add(GetRequest request);
  // Runs `fn` from inside the loop at its next turn.
  void defer(std::function<void()> fn);
  // One round: due retries, one poll of the network, ended attempts, deferred calls.
  // Returns false when nothing is left that could make progress.
  bool round();

  // Runs rounds until done() or stop() is true, or nothing is left.
  void runUntil(const std::function<bool()>& done, const std::function<bool()>& stop = {});
  // Drives all transfers until wg.count() == 0 or stop() returns true.
  void wait(WaitGroup& wg, const std::function<bool()>& stop = {});

  // Removes every transfer and closes its file at once. Abandoned transfers report
  // nothing: neither their `onDone` nor anything else is called.
  void abandon();

  const ClientOptions& options() const { return opt_; }

 private:
  Transfer* find(HostQueue::Id id) const;
  void route(Transfer* t, const std::string& url);
  void failLater(Transfer* t, Error cause);
  void pump(const std::string& hostKey);
  void pumpAll();
  void launch(Transfer* t);
  void endAttempt(Transfer* t);
  void finished(Transfer* t, int code);
  void complete(Transfer* t, GetOutcome&& o);
  void fireRetries();
  // Whether the answer that ended `t`'s attempt made it wait for its host's throttling
  // (see throttle.h); a throttling that went on too long turns `v` into a failure.
  bool throttleStep(Transfer* t, const AttemptFacts& facts, Verdict& v);
  void checkStalls();
  // Asks again, on a connection of its own, for each page view that has taken far longer
  // than its host's page views take (see ViewHedge).
  void hedgeSlowViews();
  // When the page view `t` is to be asked for again; nullopt when it is not to be.
  std::optional<std::chrono::steady_clock::time_point> hedgeAt(const Transfer& t) const;
  void hedgeAnswered(HostQueue::Id original, GetOutcome&& o);
  // The twin of a page view that has its answer: left to run on unheard where its request
  // is out (see Transfer::orphan), else ended at once.
  void letGo(Transfer* t);
  void readMessages();
  // The transfer whose attempt `serial` is still the one running, or nullptr.
  Transfer* current(HostQueue::Id id, std::uint64_t serial) const;
  int pollTimeoutMs() const;
  // Until when the loop may sleep before its next poll (see vellix::quietUntil), and never
  // past `release`, when the pacer lets an image go.
  std::optional<std::chrono::steady_clock::time_point> quietUntil(
      std::chrono::steady_clock::time_point now,
      std::optional<std::chrono::steady_clock::time_point> release) const;
  void runDeferred();

  ClientOptions opt_;
  std::unique_ptr<Runner> runner_;
  curl_slist* headers_ = nullptr;
  bool envRead_ = false;
  ProxySettings proxies_;
  std::string caFile_, caDir_;
  // By id: an id is never given twice, unlike the address of a transfer freed.
  std::map<HostQueue::Id, std::unique_ptr<Transfer>> transfers_;
  HostQueue::Id nextId_ = 1;
  std::uint64_t nextSerial_ = 1;
  HostQueue hosts_;
  std::unordered_map<std::string, std::uint64_t> hostReceived_;  // bytes, by host key
  std::unordered_map<int, std::uint64_t> answersByPort_;  // see AnswersByPort
  // Whether transfer `id` still waits for the rest of its answer (see ConnectionLedger).
  bool stillOut(HostQueue::Id id) const;
  ConnectionLedger ledger_{[this](HostQueue::Id id) { return stillOut(id); }};
  std::unordered_map<std::string, ViewHedge> hedges_;     // by host key
  std::vector<std::function<void()>> deferred_;
  // By host key and kind of request; `throttling_` counts those that are on.
  std::map<std::pair<std::string, HostQueue::Kind>, Throttle> throttles_;
  int throttling_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace vellix
