#include "httpclient.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>

#include "ascii.h"
#include "curlcallbacks.h"
#include "curleasy.h"
#include "curlrunner.h"
#include "transfer.h"
#include "transferfailure.h"

namespace vellix {
namespace {

using std::chrono::milliseconds;

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// Attempts of one request that may time out while setting up their connection.
constexpr int kSetupTimeouts = 2;

// The line that tells the user a host has begun to throttle the run.
std::string throttleWarning(const std::string& host, HostQueue::Kind kind,
                            const std::string& statusText, std::chrono::milliseconds bound) {
  const char* what = kind == HostQueue::Kind::Image ? "image" : "page view";
  return host + " throttles the run (" + statusText + "): one " + what +
         " at a time from now on, after each pause it asks for; the run gives up after " +
         waitText(bound) + " of throttling without a break";
}

}  // namespace

HttpClient::HttpClient(ClientOptions options)
    : HttpClient(options, std::make_unique<CurlRunner>(options.maxConnectionsPerHost)) {}

HttpClient::HttpClient(ClientOptions options, std::unique_ptr<Runner> runner)
    : opt_(std::move(options)),
      runner_(std::move(runner)),
      hosts_({opt_.maxTransfersPerHost, opt_.maxConnectionsPerHost}) {
  // Only the headers named here are sent besides Host, User-Agent and Accept-Encoding.
  headers_ = curl_slist_append(nullptr, "Accept:");
}

HttpClient::~HttpClient() {
  abandon();
  if (opt_.crossingsHeld) *opt_.crossingsHeld += ledger_.heldBack();
  runner_.reset();
  curl_slist_free_all(headers_);
}

void HttpClient::add(GetRequest request) {
  if (!envRead_) {
    envRead_ = true;
    proxies_ = proxySettingsFromEnvironment();
    const char* f = std::getenv("SSL_CERT_FILE");
    const char* d = std::getenv("SSL_CERT_DIR");
    caFile_ = f ? f : "";
    caDir_ = d ? d : "";
  }
  auto owned = std::make_unique<Transfer>();
  Transfer* t = owned.get();
  t->id = nextId_++;
  t->req = std::move(request);
  t->kind = t->req.pageView ? HostQueue::Kind::PageView : HostQueue::Kind::Image;
  t->progress = opt_.progress;
  transfers_.emplace(t->id, std::move(owned));
  route(t, t->req.url);
}

Transfer* HttpClient::find(HostQueue::Id id) const {
  auto it = transfers_.find(id);
  return it == transfers_.end() ? nullptr : it->second.get();
}

void HttpClient::defer(std::function<void()> fn) {
  deferred_.push_back(std::move(fn));
}

// Fails the transfer from inside the loop, before it ever reached the network.
void HttpClient::failLater(Transfer* t, Error cause) {
  deferred_.push_back([this, id = t->id, cause] {
    Transfer* t = find(id);
    if (!t) return;
    GetOutcome o;
    o.err = cause.wrap(getContext(t->req.url));
    complete(t, std::move(o));
  });
}

// Points the transfer at `url` and queues it for its host; when the address cannot be
// requested the transfer is failed instead.
void HttpClient::route(Transfer* t, const std::string& url) {
  t->url = url;
  Result<UrlParts> parts = splitUrl(url);
  if (parts.err) return failLater(t, parts.err);
  t->parts = parts.value;
  t->hostKey =
      t->parts.scheme + "://" + asciiLower(t->parts.host) + ":" + std::to_string(t->parts.port);
  Result<std::string> proxy =
      proxyFor(proxies_, t->parts.scheme, t->parts.host, static_cast<int>(t->parts.port));
  if (proxy.err) return failLater(t, proxy.err);
  t->proxy = proxy.value;
  t->proxyHost.clear();
  t->proxyPort = 0;
  if (!t->proxy.empty()) {
    Authority a = authorityOf(t->proxy);
    t->proxyHost = a.found ? std::string(a.host) : t->proxy;
    if (t->proxyHost.size() >= 2 && t->proxyHost.front() == '[') {
      t->proxyHost = t->proxyHost.substr(1, t->proxyHost.size() - 2);
    }
    std::string scheme = schemeOf(t->proxy);
    long defaultPort = scheme == "http" ? 80 : scheme == "https" ? 443 : 1080;
    t->proxyPort = a.port.empty() ? defaultPort : std::atol(std::string(a.port).c_str());
  }
  hosts_.push(t->hostKey, t->id, t->kind);
  // An image waits for the next round, so that the page view asked for after it in the
  // same turn goes out first.
  if (t->kind == HostQueue::Kind::PageView) pump(t->hostKey);
}

void HttpClient::pump(const std::string& hostKey) {
  HostQueue::Id id;
  while (hosts_.next(hostKey, id, Clock::now())) launch(find(id));
}

void HttpClient::pumpAll() {
  for (const std::string& host : hosts_.waitingHosts()) pump(host);
}

void HttpClient::launch(Transfer* t) {
  t->at = Attempt{};
  if (!t->req.filePath.empty()) t->at.arrival = std::make_unique<PageArrival>();
  t->at.window = stallWindow(opt_.stallTimeout, t->stalls);
  t->pacer = &hosts_.pacer(t->hostKey);
  t->hostReceived = &hostReceived_[t->hostKey];
  t->answersByPort = &answersByPort_;
  t->ledger = &ledger_;
  if (t->kind == HostQueue::Kind::PageView) t->pacer->pageViewSent(Clock::now());
  // The page views keep HTTP/1.1 connections of their own where they go apart
  // (HostQueue::chainApart). A page view asked for again needs a connection other than
  // the one its first request waits on: a multiplexed one would hold it behind the same
  // lost segment.
  t->at.http1Only =
      t->kind == HostQueue::Kind::PageView && (t->isHedge || hosts_.chainApart(t->hostKey));
  EasySettings settings{opt_.connectTimeout, headers_,          caFile_,
                        caDir_,              "vellix/" VELLIX_VERSION, opt_.poolsApart};
  t->at.serial = nextSerial_++;
  const bool added = runner_->add(*t, settings);
  t->freshConnection = false;
  t->newConnection = false;
  if (!added) {
    hosts_.ended(t->hostKey, t->id, t->kind, 0, false, Clock::now());
    return failLater(t, Error("out of memory"));
  }
  t->at.live = true;
}

// Frees the attempt's handle and file; its host's slot is given back by the caller.
void HttpClient::endAttempt(Transfer* t) {
  // What arrived stays in the page file, also of a transfer that is abandoned.
  (void)flushPageBytes(*t);
  if (!t->at.connection.empty()) {
    ledger_.ended(t->at.connection, t->id);
    t->at.connection.clear();
  }
  if (t->at.live) {
    runner_->remove(*t);
    t->at.live = false;
  }
  if (t->at.fd >= 0) {
    ::close(t->at.fd);
    t->at.fd = -1;
  }
}

// One attempt of `t` has ended (by libcurl, or aborted by us).
void HttpClient::finished(Transfer* t, int code) {
  Attempt& a = t->at;
  flushPageBytes(*t);
  // libcurl's length check misses a body cut short where its Content-Length was cut too.
  if (code == CURLE_OK && a.status == 200 && a.arrival && a.abort == Abort::None) {
    if (std::string problem = a.arrival->problem(); !problem.empty()) {
      a.abort = Abort::Damaged;
      a.abortCause = std::move(problem);
    }
  }
  const HandleFacts handle = runner_->facts(*t);
  AttemptFacts facts = gatherFacts(*t, code, handle);
  facts.failure.setupLimit = opt_.connectTimeout;
  a.status = facts.status;
  // A transfer that asked for HTTP/1.1 alone says nothing of what the host speaks.
  if (std::optional<bool> multiplexed = answeredMultiplexed(code, handle);
      multiplexed && !a.http1Only) {
    hosts_.learnedProtocol(t->hostKey, *multiplexed, t->kind);
  }
  if (!hosts_.chainApart(t->hostKey) &&
      (opt_.chainApartAlways || runner_->sawLoss(t->hostKey))) {
    hosts_.sawLoss(t->hostKey);
  }
  RetryRules rules{opt_.maxAttempts, opt_.backoffBase, opt_.retryAfterCap};
  std::uniform_real_distribution<double> jitter(0.75, 1.25);
  Verdict v = judgeAttempt(facts, rules, jitter(rng_), std::time(nullptr));

  endAttempt(t);
  const std::string hostKey = t->hostKey;
  bool delivered = v.kind == Verdict::Done && a.status == 200;
  const Clock::time_point now = Clock::now();
  hosts_.ended(hostKey, t->id, t->kind, a.status, delivered, now);
  // A page view asked for twice says nothing of how long one takes.
  if (delivered && t->kind == HostQueue::Kind::PageView && !t->isHedge && t->twin == 0 &&
      !t->orphan) {
    hedges_[hostKey].took(now - a.sentAt);
  }
  // Nobody waits for an orphan's answer: it neither retries nor follows a redirect.
  if (t->orphan) {
    complete(t, GetOutcome{});
    pump(hostKey);
    return;
  }
  // An answer that asks the run to slow down costs no attempt: the transfer waits in its
  // host's queue until the site's pause is over.
  if (throttleStep(t, facts, v)) return;
  // Each attempt may wait its full time for a connection; a second one that does fails
  // the request, so that a silent proxy or server is not waited for five times over.
  if (v.kind == Verdict::Retry && !v.fresh && !a.requestSent &&
      (facts.failure.code == CURLE_OPERATION_TIMEDOUT || a.abort == Abort::Handshake) &&
      ++t->setupTimeouts >= kSetupTimeouts) {
    v.kind = Verdict::Fail;
    v.cause = a.abort == Abort::Handshake ? a.abortCause : describeFailure(facts.failure);
  }

  switch (v.kind) {
    case Verdict::Redirect:
      // Redirect hops are not attempts.
      t->referer = refererFor(t->url, v.next);
      ++t->redirects;
      pump(hostKey);
      route(t, v.next);
      return;
    case Verdict::Retry:
      if (t->fileDirty && ::truncate(t->req.filePath.c_str(), 0) == 0) t->fileDirty = false;
      if (a.abort == Abort::Stall) ++t->stalls;
      // A race with a closing connection is the connection's, not the page's: it costs
      // none of the page's attempts, and the retry gets a connection of its own. So does
      // a request the crossing guard held back, which never went out.
      t->spendsAttempt = !v.fresh;
      t->freshConnection = v.fresh && a.abort != Abort::Crossing;
      t->newConnection = a.abort == Abort::Crossing;
      if (v.fresh && a.abort != Abort::Crossing) ++t->races;
      t->waiting = true;
      t->retryAt = Clock::now() + v.delay;
      if (opt_.progress && a.abort != Abort::Crossing) opt_.progress->retried();
      pump(hostKey);
      return;
    case Verdict::Fail:
    case Verdict::Done:
      break;
  }
  GetOutcome o;
  if (v.kind == Verdict::Fail) {
    o.err = Error(v.cause).wrap(getContext(t->req.url));
  } else {
    o.status = a.status;
    o.statusText = std::move(a.statusText);
    if (a.status == 200) o.body = std::move(a.body);
    o.lengthChecked = facts.contentLength >= 0;
    if (a.status == 200 && a.arrival) {
      o.bodyBytes = a.arrival->length();
      o.sha256 = a.arrival->digest();
    }
    o.etag = std::move(a.etag);
    o.lastModified = std::move(a.lastModified);
  }
  complete(t, std::move(o));
  pump(hostKey);
}

// Ends the transfer: frees all its state, then tells its owner.
void HttpClient::complete(Transfer* t, GetOutcome&& o) {
  auto it = transfers_.find(t->id);
  if (it == transfers_.end()) return;
  std::unique_ptr<Transfer> owned = std::move(it->second);
  transfers_.erase(it);
  endAttempt(owned.get());
  if (!owned->isHedge && owned->twin != 0) {
    if (Transfer* twin = find(owned->twin)) letGo(twin);
  }
  auto onDone = std::move(owned->req.onDone);
  owned.reset();
  if (onDone) onDone(std::move(o));
}

void HttpClient::runDeferred() {
  while (!deferred_.empty()) {
    std::vector<std::function<void()>> now;
    now.swap(deferred_);
    for (auto& fn : now) fn();
  }
}

void HttpClient::fireRetries() {
  auto now = Clock::now();
  std::vector<std::pair<Clock::time_point, HostQueue::Id>> due;
  for (auto& [id, t] : transfers_) {
    if (t->waiting && t->retryAt <= now) due.emplace_back(t->retryAt, id);
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto [at, id] : due) {
    Transfer* t = find(id);
    if (!t || !t->waiting) continue;
    t->waiting = false;
    if (t->spendsAttempt) ++t->attempts;
    hosts_.push(t->hostKey, t->id, t->kind);
    pump(t->hostKey);
  }
}

bool HttpClient::throttleStep(Transfer* t, const AttemptFacts& facts, Verdict& v) {
  // The twin of a page view has one attempt and leaves the throttle to the first request.
  if (t->isHedge || facts.failure.code != CURLE_OK || facts.abort != Abort::None ||
      facts.status == 0) {
    return false;
  }
  const std::time_t wallNow = std::time(nullptr);
  const auto key = std::make_pair(t->hostKey, t->kind);
  if (!isThrottleAnswer(facts.status, facts.retryAfter, wallNow)) {
    auto it = throttles_.find(key);
    if (it != throttles_.end() && it->second.answered()) {
      hosts_.unthrottle(t->hostKey, t->kind);
      if (--throttling_ == 0 && opt_.progress) opt_.progress->throttled(false);
    }
    return false;
  }
  ThrottleRules rules;
  rules.bound = opt_.throttleBound;
  std::uniform_real_distribution<double> jitter(0.75, 1.25);
  Throttle& throttle = throttles_[key];
  const std::string statusText =
      t->at.statusText.empty() ? std::to_string(facts.status) : t->at.statusText;
  Throttle::Step step =
      throttle.throttled(statusText, facts.retryAfter, Clock::now(), wallNow, rules, jitter(rng_));
  if (step.kind == Throttle::Step::Fail) {
    v = Verdict{};
    v.kind = Verdict::Fail;
    v.cause = step.cause;
    return false;
  }
  hosts_.throttle(t->hostKey, t->kind, step.until);
  if (step.started) {
    if (++throttling_ == 1 && opt_.progress) opt_.progress->throttled(true);
    if (opt_.onThrottle) {
      opt_.onThrottle(throttleWarning(t->parts.host, t->kind, statusText, opt_.throttleBound));
    }
  }
  if (t->fileDirty && ::truncate(t->req.filePath.c_str(), 0) == 0) t->fileDirty = false;
  hosts_.requeue(t->hostKey, t->id, t->kind);
  pump(t->hostKey);
  return true;
}

void HttpClient::checkStalls() {
  auto now = Clock::now();
  std::vector<std::pair<HostQueue::Id, std::uint64_t>> stalled;
  for (auto& [id, t] : transfers_) {
    Attempt& a = t->at;
    if (!a.live) continue;
    if (a.requestSent) {
      const std::uint64_t hostTotal = t->hostReceived ? *t->hostReceived : 0;
      if (!a.flow) {
        a.flow.emplace(a.window);
        a.hostFlow.emplace(a.window);
        a.flow->note(a.sentAt, 0);
        a.hostFlow->note(a.sentAt, hostTotal - std::min<std::uint64_t>(hostTotal, a.received));
      }
      a.flow->note(now, a.received);
      a.hostFlow->note(now, hostTotal);
      StallFacts facts{a.window, now - a.lastByte, a.flow->over(now, a.received),
                       a.hostFlow->over(now, hostTotal),
                       t->pacer ? t->pacer->rate() : std::nullopt};
      if (std::string cause = stallCause(facts); !cause.empty()) {
        a.abort = Abort::Stall;
        a.abortCause = std::move(cause);
        stalled.emplace_back(id, a.serial);
      }
    } else if (t->parts.scheme == "https") {
      // libcurl bounds connect and handshake together; the handshake alone gets 10 s.
      const HandleFacts handle = runner_->facts(*t);
      if (handshakeTime(*t, handle, now) > kHandshakeLimit) {
        TransferFailure f = gatherFailure(*t, CURLE_OPERATION_TIMEDOUT, handle);
        f.connected = true;
        f.setupLimit = kHandshakeLimit;
        a.abort = Abort::Handshake;
        a.abortCause = describeFailure(f);
        stalled.emplace_back(id, a.serial);
      }
    }
  }
  for (auto [id, serial] : stalled) {
    if (Transfer* t = current(id, serial)) finished(t, CURLE_OPERATION_TIMEDOUT);
  }
}

std::optional<Clock::time_point> HttpClient::hedgeAt(const Transfer& t) const {
  if (t.kind != HostQueue::Kind::PageView || t.isHedge || t.twin != 0 || t.orphan) return {};
  if (!t.at.live || !t.at.requestSent) return {};
  auto h = hedges_.find(t.hostKey);
  if (h == hedges_.end() || !h->second.mayHedge()) return {};
  std::optional<Clock::duration> after = h->second.after();
  if (!after) return {};
  return t.at.sentAt + *after;
}

void HttpClient::hedgeSlowViews() {
  const Clock::time_point now = Clock::now();
  std::vector<Transfer*> slow;
  for (auto& [id, t] : transfers_) {
    if (std::optional<Clock::time_point> at = hedgeAt(*t); at && now > *at) slow.push_back(t.get());
  }
  for (Transfer* t : slow) {
    hedges_[t->hostKey].hedged();
    auto owned = std::make_unique<Transfer>();
    Transfer* h = owned.get();
    h->id = nextId_++;
    h->req = t->req;
    h->req.onDone = [this, original = t->id](GetOutcome&& o) { hedgeAnswered(original, std::move(o)); };
    h->kind = HostQueue::Kind::PageView;
    h->isHedge = true;
    h->twin = t->id;
    h->referer = t->referer;
    h->redirects = t->redirects;
    // One attempt: the first request is still out, with its own retries.
    h->attempts = opt_.maxAttempts;
    t->twin = h->id;
    transfers_.emplace(h->id, std::move(owned));
    route(h, t->url);
  }
}

void HttpClient::hedgeAnswered(HostQueue::Id original, GetOutcome&& o) {
  Transfer* t = find(original);
  if (!t) return;
  t->twin = 0;
  // A second request that failed leaves the first one to go on as it would have.
  if (o.err) return;
  auto onDone = std::move(t->req.onDone);
  letGo(t);
  if (onDone) onDone(std::move(o));
}

void HttpClient::letGo(Transfer* t) {
  t->twin = 0;
  t->req.onDone = nullptr;
  t->progress = nullptr;
  if (t->at.live && t->at.requestSent) {
    t->orphan = true;
    return;
  }
  if (t->at.live) {
    hosts_.ended(t->hostKey, t->id, t->kind, 0, false, Clock::now());
  } else if (!t->waiting) {
    hosts_.remove(t->hostKey, t->id);
  }
  complete(t, GetOutcome{});
}

bool HttpClient::stillOut(HostQueue::Id id) const {
  const Transfer* t = find(id);
  if (!t) return false;
  const Attempt& a = t->at;
  if (!a.live || !a.requestSent) return false;
  if (!a.headersDone) return true;
  if (a.status == 204 || a.status == 304) return false;
  // Counted as they came off the wire, before any content decoding, as the length is.
  const HandleFacts h = runner_->facts(*t);
  return h.contentLength < 0 || h.sizeDownload < h.contentLength;
}

Transfer* HttpClient::current(HostQueue::Id id, std::uint64_t serial) const {
  Transfer* t = find(id);
  return t && t->at.live && t->at.serial == serial ? t : nullptr;
}

void HttpClient::readMessages() {
  // Callbacks of earlier entries may end or replace later ones: check each is still current.
  for (const EndedAttempt& e : runner_->ended()) {
    if (Transfer* t = current(e.id, e.serial)) finished(t, e.code);
  }
}

int HttpClient::pollTimeoutMs() const {
  auto now = Clock::now();
  auto next = now + milliseconds(1000);
  for (auto& [id, t] : transfers_) {
    if (t->waiting) next = std::min(next, t->retryAt);
    if (t->at.live && t->at.requestSent) {
      // The trickle rule marks what arrived a quarter window apart.
      next = std::min({next, t->at.lastByte + t->at.window, now + t->at.window / 4});
    }
    if (t->at.live && !t->at.requestSent) next = std::min(next, now + milliseconds(250));
    if (std::optional<Clock::time_point> at = hedgeAt(*t)) next = std::min(next, *at);
  }
  // The pacer changes its mind with time alone too (a hold ends, an image the server is
  // slow to answer turns idle): wake then.
  if (auto at = hosts_.releaseAt(now); at && *at > now) next = std::min(next, *at);
  auto wait = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
  return static_cast<int>(std::clamp<long long>(wait, 0, 1000));
}

std::optional<Clock::time_point> HttpClient::quietUntil(
    Clock::time_point now, std::optional<Clock::time_point> release) const {
  if (!deferred_.empty()) return std::nullopt;
  std::vector<ViewInFlight> views;
  for (auto& [id, t] : transfers_) {
    if (t->kind != HostQueue::Kind::PageView || !t->at.live || t->orphan) continue;
    views.push_back({t->at.requestSent, t->at.answered, t->at.sentAt,
                     t->pacer ? t->pacer->minRoundTrip() : std::nullopt});
  }
  std::optional<Clock::time_point> until = vellix::quietUntil(now, views);
  // Nor past the moment the pacer lets an image go.
  if (until && release && *release < *until) until = *release;
  return until;
}

bool HttpClient::round() {
  runDeferred();
  if (transfers_.empty()) return false;
  if (opt_.progress) opt_.progress->tick();
  fireRetries();
  // Images may start as the bytes of others come in, not only when one ends.
  pumpAll();
  runner_->perform();
  readMessages();
  checkStalls();
  hedgeSlowViews();
  pumpAll();
  runDeferred();
  return !transfers_.empty() || !deferred_.empty();
}

void HttpClient::runUntil(const std::function<bool()>& done, const std::function<bool()>& stop) {
  auto over = [&] { return done() || (stop && stop()); };
  runDeferred();
  while (!over()) {
    if (!round()) break;
    if (over()) break;
    const Clock::time_point now = Clock::now();
    const std::optional<Clock::time_point> release = hosts_.releaseAt(now);
    if (std::optional<Clock::time_point> until = quietUntil(now, release)) {
      std::this_thread::sleep_until(*until);
      // The pacer lets an image go now: a round at once, not a wait for the network.
      if (release && Clock::now() >= *release) continue;
    }
    runner_->poll(pollTimeoutMs());
  }
}

void HttpClient::wait(WaitGroup& wg, const std::function<bool()>& stop) {
  runUntil([&wg] { return wg.count() <= 0; }, stop);
}

void HttpClient::abandon() {
  for (auto& [id, t] : transfers_) endAttempt(t.get());
  transfers_.clear();
  hosts_.clear();
  hostReceived_.clear();
  answersByPort_.clear();
  hedges_.clear();
  deferred_.clear();
  throttles_.clear();
  throttling_ = 0;
}

}  // namespace vellix
