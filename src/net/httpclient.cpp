#include "net/httpclient.h"

#include <optional>
#include <utility>

#include "net/attemptend.h"
#include "net/attemptfacts.h"
#include "net/attemptinput.h"
#include "net/curlrunner.h"
#include "net/loopsleep.h"
#include "net/pagesink.h"
#include "net/pathlearning.h"
#include "net/stallwatch.h"

namespace vellix {
HttpClient::HttpClient(ClientOptions options)
    : HttpClient(options, curlRunner(options.maxConnectionsPerHost)) {}

HttpClient::HttpClient(ClientOptions options, std::unique_ptr<Runner> runner, Clock& clock,
                       std::function<double()> jitter)
    : opt_(std::move(options)),
      clock_(clock),
      runner_(std::move(runner)),
      hosts_({opt_.maxTransfersPerHost, opt_.maxConnectionsPerHost}),
      jitter_(std::move(jitter)) {}

HttpClient::~HttpClient() {
  abandon();
  if (opt_.crossingsHeld) *opt_.crossingsHeld += ledger_.heldBack();
  runner_.reset();
}

Transfer* HttpClient::find(HostQueue::Id id) const {
  auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : it->second.get();
}

Transfer* HttpClient::current(HostQueue::Id id, std::uint64_t serial) const {
  Transfer* t = find(id);
  return t && t->at.live && t->at.serial == serial ? t : nullptr;
}

bool HttpClient::sending(const AttemptKey& key, const SentOn& on) {
  Transfer* t = current(key.id, key.serial);
  return t && requestGoesOut(*t, on, clock_.now());
}

bool HttpClient::headerLine(const AttemptKey& key, std::string_view line) {
  Transfer* t = current(key.id, key.serial);
  return t && takeHeaderLine(*t, line, clock_.now());
}

bool HttpClient::bodyBytes(const AttemptKey& key, std::string_view bytes) {
  Transfer* t = current(key.id, key.serial);
  return t && takeBodyBytes(*t, bytes, clock_.now());
}

void HttpClient::add(GetRequest request) {
  if (!env_) env_ = NetworkEnvironment::read();
  auto owned = std::make_unique<Transfer>();
  Transfer* t = owned.get();
  t->id = nextId_++;
  t->req = std::move(request);
  t->kind = t->req.pageView ? HostQueue::Kind::PageView : HostQueue::Kind::Image;
  t->progress = opt_.progress;
  transfers_.emplace(t->id, std::move(owned));
  route(t, t->req.url);
}

// Fails the transfer from inside the loop, before it ever reached the network.
void HttpClient::failLater(Transfer* t, Error cause) {
  deferred_.add([this, id = t->id, cause] {
    if (Transfer* t = find(id)) {
      GetOutcome o;
      o.err = cause.wrap(getContext(t->req.url));
      complete(t, std::move(o));
    }
  });
}

// Points the transfer at `url` and queues it for its host; when the address cannot be
// requested the transfer is failed instead.
void HttpClient::route(Transfer* t, const std::string& url) {
  if (Error err = aim(*t, url, env_->proxies)) return failLater(t, err);
  hosts_.push(t->hostKey, t->id, t->kind);
  // An image waits for the next round, so that the page view asked for after it in the
  // same turn goes out first.
  if (t->kind == HostQueue::Kind::PageView) pump(t->hostKey);
}

void HttpClient::pump(const std::string& hostKey) {
  HostQueue::Id id;
  while (hosts_.next(hostKey, id, clock_.now())) launch(find(id));
}

void HttpClient::pumpAll() {
  for (const std::string& host : hosts_.waitingHosts()) pump(host);
}

void HttpClient::launch(Transfer* t) {
  const Clock::time_point now = clock_.now();
  AttemptStart start;
  start.serial = nextSerial_++;
  start.now = now;
  start.stallTimeout = opt_.stallTimeout;
  start.chainApart = hosts_.chainApart(t->hostKey);
  // Waits for a connection being opened, to multiplex on it, only while the host's
  // protocol is unknown, as libcurl 7.x did. From 8.0.0 on (curl PR 10456) libcurl waits
  // for any connection to the host still being opened, also once the host has answered
  // over HTTP/1.1: where the server closes every connection, each page view waited for
  // the image's connection to stand before opening its own (curl issue 15838, kept so
  // upstream). A multiplexing host's streams go on its open connection without it.
  start.pipeWait = !hosts_.protocolKnown(t->hostKey);
  freshAttempt(*t, start);
  t->pacer = &hosts_.pacer(t->hostKey);
  t->hostReceived = &hostReceived_[t->hostKey];
  t->answersByPort = &answersByPort_;
  t->ledger = &ledger_;
  if (t->kind == HostQueue::Kind::PageView) t->pacer->pageViewSent(now);
  RunnerSettings settings{opt_.connectTimeout, env_->caFile, env_->caDir,
                          "vellix/" VELLIX_VERSION, opt_.poolsApart};
  t->at.live = runner_->add(askFor(*t), settings, *this);
  if (!t->at.live) {
    hosts_.ended(t->hostKey, t->id, t->kind, 0, false, now);
    failLater(t, Error("out of memory"));
    return;
  }
  openAheadFor(*t);
}

// Where the host closes every connection, the next page view's TCP connection is opened
// as this one goes out: it stands by the time that page view is asked for. Each transfer
// in flight there holds a connection of its own, so one more stays within the host's
// connections only while fewer are in flight.
void HttpClient::openAheadFor(const Transfer& view) {
  if (view.kind != HostQueue::Kind::PageView || !view.proxy.empty() ||
      !hosts_.closesConnections(view.hostKey) ||
      hosts_.inFlight(view.hostKey) >= opt_.maxConnectionsPerHost) {
    return;
  }
  auto peer = viewPeers_.find(view.hostKey);
  if (peer != viewPeers_.end()) runner_->openAhead(view.hostKey, peer->second.ip, peer->second.port);
}

// Frees the attempt's handle and file; its host's slot is given back by the caller.
void HttpClient::endAttempt(Transfer* t) {
  // What arrived stays in the page file, also of a transfer that is abandoned.
  (void)flushPageBytes(*t);
  ledger_.ended(t->at.connection, t->id);
  if (t->at.live) runner_->remove(t->at.serial);
  t->at.live = false;
  closePage(*t);
}

// One attempt of `t` has ended (by the runner, or aborted by us).
void HttpClient::finished(Transfer* t, int code) {
  Attempt& a = t->at;
  flushPageBytes(*t);
  const bool whole = transportEnd(code) == TransportEnd::Whole;
  checkWholeBody(*t, whole);
  checkWholePage(*t, whole);
  const HandleFacts handle = runner_->facts(a.serial);
  AttemptFacts facts = gatherFacts(*t, code, handle);
  facts.failure.setupLimit = opt_.connectTimeout;
  learnPath(hosts_, *t, code, handle, *runner_, opt_.chainApartAlways);
  if (t->kind == HostQueue::Kind::PageView && t->proxy.empty() && whole &&
      !handle.primaryIp.empty()) {
    viewPeers_[t->hostKey] = {handle.primaryIp, handle.primaryPort};
  }
  const Clock::time_point now = clock_.now();
  EndState state;
  state.rules = {opt_.maxAttempts, opt_.backoffBase, opt_.retryAfterCap};
  state.jitter = jitter();
  state.wallNow = clock_.wallNow();
  state.orphan = t->orphan;
  state.requestSent = a.requestSent;
  state.setupTimeouts = t->setupTimeouts;
  if (!t->orphan) state.throttle = throttles_.answered(*t, facts, jitter(), now, state.wallNow);
  const Decision d = decide(state, facts, now);

  endAttempt(t);
  const std::string hostKey = t->hostKey;
  hosts_.ended(hostKey, t->id, t->kind, facts.status, d.delivered, now);
  if (auto w = hosts_.receiveWindow(hostKey)) runner_->limitReceive(hostKey, *w);
  twins_.ended(*t, d.delivered, now - a.sentAt);
  switch (d.kind) {
    case Decision::Drop:
      complete(t, GetOutcome{});
      return pump(hostKey);
    case Decision::Redirect:
      applyRedirect(*t, d);
      pump(hostKey);
      return route(t, d.next);
    case Decision::Retry:
      applyRetry(*t, d);
      if (d.heard && opt_.progress) opt_.progress->retried();
      return pump(hostKey);
    case Decision::Deliver:
    case Decision::Fail:
      break;
  }
  complete(t, finalOutcome(*t, d, facts));
  pump(hostKey);
}

// Ends the transfer: frees all its state, then tells its owner.
void HttpClient::complete(Transfer* t, GetOutcome&& o) {
  auto it = transfers_.find(t->id);
  if (it == transfers_.end()) return;
  std::unique_ptr<Transfer> owned = std::move(it->second);
  transfers_.erase(it);
  endAttempt(owned.get());
  if (Transfer* twin = owned->isHedge ? nullptr : find(owned->twin)) letGo(twin);
  auto onDone = std::move(owned->req.onDone);
  owned.reset();
  if (onDone) onDone(std::move(o));
}

double HttpClient::jitter() {
  if (jitter_) return jitter_();
  return std::uniform_real_distribution<double>(0.75, 1.25)(rng_);
}

void HttpClient::fireRetries() {
  for (HostQueue::Id id : dueRetries(transfers_, clock_.now())) {
    Transfer* t = find(id);
    if (!t || !t->waiting) continue;
    if (takeUpRetry(*t)) {
      hosts_.requeue(t->hostKey, t->id, t->kind);
    } else {
      hosts_.push(t->hostKey, t->id, t->kind);
    }
    pump(t->hostKey);
  }
}

// Asks again, on a connection of its own, for each page view that has taken far longer
// than its host's page views take (see ViewTwins).
void HttpClient::askSlowViewsAgain() {
  for (Transfer* t : twins_.due(transfers_, clock_.now())) {
    std::unique_ptr<Transfer> owned = twins_.twinOf(*t, nextId_++, opt_.maxAttempts);
    Transfer* h = owned.get();
    h->req.onDone = [this, original = t->id](GetOutcome&& o) {
      twinAnswered(original, std::move(o));
    };
    transfers_.emplace(h->id, std::move(owned));
    route(h, t->url);
  }
}

void HttpClient::twinAnswered(HostQueue::Id original, GetOutcome&& o) {
  Transfer* t = find(original);
  if (!t || !ViewTwins::heard(*t, o)) return;
  auto onDone = std::move(t->req.onDone);
  letGo(t);
  if (onDone) onDone(std::move(o));
}

void HttpClient::letGo(Transfer* t) {
  // Nothing is told of it from now on.
  t->req.onDone = nullptr;
  t->progress = nullptr;
  if (ViewTwins::letGo(*t, hosts_, clock_.now())) complete(t, GetOutcome{});
}

void HttpClient::endEach(const std::vector<EndedAttempt>& ended) {
  // Ending one may end or replace a later one: each is checked to be current still.
  for (const EndedAttempt& e : ended) {
    if (Transfer* t = current(e.key.id, e.key.serial)) finished(t, e.code);
  }
}

bool HttpClient::round() {
  deferred_.run();
  if (transfers_.empty()) return false;
  if (opt_.progress) opt_.progress->tick();
  fireRetries();
  // Images may start as the bytes of others come in, not only when one ends.
  pumpAll();
  runner_->perform();
  endEach(runner_->ended());
  endEach(overdueAttempts(transfers_, *runner_, clock_.now()));
  askSlowViewsAgain();
  pumpAll();
  deferred_.run();
  return !transfers_.empty() || !deferred_.empty();
}

void HttpClient::runUntil(const std::function<bool()>& done, const std::function<bool()>& stop) {
  auto over = [&] { return done() || (stop && stop()); };
  deferred_.run();
  while (!over()) {
    if (!round()) break;
    if (over()) break;
    const Clock::time_point now = clock_.now();
    const std::optional<Clock::time_point> release = hosts_.releaseAt(now);
    if (std::optional<Clock::time_point> until =
            deferred_.empty() ? quietUntil(transfers_, now, release) : std::nullopt) {
      clock_.sleepUntil(*until);
      // The pacer lets an image go now: a round at once, not a wait for the network.
      if (release && clock_.now() >= *release) continue;
    }
    runner_->poll(pollTimeoutMs(transfers_, hosts_, twins_, clock_.now()));
  }
}

void HttpClient::abandon() {
  for (auto& [id, t] : transfers_) endAttempt(t.get());
  transfers_.clear();
  hosts_.clear();
  hostReceived_.clear();
  answersByPort_.clear();
  viewPeers_.clear();
  twins_.clear();
  deferred_.clear();
  throttles_.clear();
}

}  // namespace vellix
