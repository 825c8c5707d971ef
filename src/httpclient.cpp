#include "httpclient.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "ascii.h"
#include "curlcallbacks.h"
#include "curleasy.h"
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

CURLM* multiOf(void* m) {
  return static_cast<CURLM*>(m);
}

}  // namespace

HttpClient::HttpClient(ClientOptions options)
    : opt_(options), hosts_({options.maxTransfersPerHost, options.maxConnectionsPerHost}) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURLM* m = curl_multi_init();
  multi_ = m;
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 100L);
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(1, options.maxConnectionsPerHost)));
  curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Only the headers named here are sent besides Host, User-Agent and Accept-Encoding.
  headers_ = curl_slist_append(nullptr, "Accept:");
}

HttpClient::~HttpClient() {
  abandon();
  if (opt_.crossingsHeld) *opt_.crossingsHeld += ledger_.heldBack();
  curl_multi_cleanup(multiOf(multi_));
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
  transfers_.emplace(t, std::move(owned));
  byId_.emplace(t->id, t);
  route(t, t->req.url);
}

void HttpClient::defer(std::function<void()> fn) {
  deferred_.push_back(std::move(fn));
}

// Fails the transfer from inside the loop, before it ever reached the network.
void HttpClient::failLater(Transfer* t, Error cause) {
  deferred_.push_back([this, t, cause] {
    if (!transfers_.count(t)) return;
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
  while (hosts_.next(hostKey, id, Clock::now())) launch(byId_.at(id));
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
  EasySettings settings{headers_, caFile_, caDir_, "vellix/" VELLIX_VERSION, opt_.poolsApart};
  CURL* e = newEasy(*t, settings);
  t->freshConnection = false;
  t->newConnection = false;
  if (!e) {
    hosts_.ended(t->hostKey, t->id, t->kind, 0, false, Clock::now());
    return failLater(t, Error("out of memory"));
  }
  // The host's sockets, for their loss counters (HostQueue::chainApart).
  HostSockets::watch(e, sockets_[t->hostKey]);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.connectTimeout.count()));
  t->at.easy = e;
  curl_multi_add_handle(multiOf(multi_), e);
}

// Frees the attempt's handle and file; its host's slot is given back by the caller.
void HttpClient::endAttempt(Transfer* t) {
  // What arrived stays in the page file, also of a transfer that is abandoned.
  (void)flushPageBytes(*t);
  if (!t->at.connection.empty()) {
    ledger_.ended(t->at.connection, t->id);
    t->at.connection.clear();
  }
  if (t->at.easy) {
    curl_multi_remove_handle(multiOf(multi_), t->at.easy);
    curl_easy_cleanup(t->at.easy);
    t->at.easy = nullptr;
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
  AttemptFacts facts = gatherFacts(*t, code);
  facts.failure.setupLimit = opt_.connectTimeout;
  a.status = facts.status;
  // A transfer that asked for HTTP/1.1 alone says nothing of what the host speaks.
  if (std::optional<bool> multiplexed = answeredMultiplexed(*t, code);
      multiplexed && !a.http1Only) {
    hosts_.learnedProtocol(t->hostKey, *multiplexed, t->kind);
  }
  if (!hosts_.chainApart(t->hostKey) &&
      (opt_.chainApartAlways || sockets_[t->hostKey].sawLoss())) {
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
  auto it = transfers_.find(t);
  if (it == transfers_.end()) return;
  std::unique_ptr<Transfer> owned = std::move(it->second);
  transfers_.erase(it);
  byId_.erase(owned->id);
  endAttempt(owned.get());
  if (!owned->isHedge && owned->twin != 0) {
    if (auto twin = byId_.find(owned->twin); twin != byId_.end()) letGo(twin->second);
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
  std::vector<Transfer*> due;
  for (auto& [p, t] : transfers_) {
    if (t->waiting && t->retryAt <= now) due.push_back(p);
  }
  std::sort(due.begin(), due.end(),
            [](Transfer* a, Transfer* b) { return a->retryAt < b->retryAt; });
  for (Transfer* t : due) {
    if (!transfers_.count(t) || !t->waiting) continue;
    t->waiting = false;
    if (t->spendsAttempt) ++t->attempts;
    if (t->inPageOrder) {
      hosts_.requeue(t->hostKey, t->id, t->kind);
      t->inPageOrder = false;
    } else {
      hosts_.push(t->hostKey, t->id, t->kind);
    }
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
  // The pause is the refused request's own as well: an answer to a request that was
  // already out may lift the host's hold before it is over.
  t->waiting = true;
  t->retryAt = step.until;
  t->spendsAttempt = false;
  t->inPageOrder = true;
  pump(t->hostKey);
  return true;
}

void HttpClient::checkStalls() {
  auto now = Clock::now();
  std::vector<std::pair<Transfer*, CURL*>> stalled;
  for (auto& [p, t] : transfers_) {
    Attempt& a = t->at;
    if (!a.easy) continue;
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
        stalled.emplace_back(p, a.easy);
      }
    } else if (t->parts.scheme == "https") {
      // libcurl bounds connect and handshake together; the handshake alone gets 10 s.
      if (handshakeTime(*t, now) > kHandshakeLimit) {
        TransferFailure f = gatherFailure(*t, CURLE_OPERATION_TIMEDOUT);
        f.connected = true;
        f.setupLimit = kHandshakeLimit;
        a.abort = Abort::Handshake;
        a.abortCause = describeFailure(f);
        stalled.emplace_back(p, a.easy);
      }
    }
  }
  for (auto [t, easy] : stalled) {
    if (current(t, easy)) finished(t, CURLE_OPERATION_TIMEDOUT);
  }
}

std::optional<Clock::time_point> HttpClient::hedgeAt(const Transfer& t) const {
  if (t.kind != HostQueue::Kind::PageView || t.isHedge || t.twin != 0 || t.orphan) return {};
  if (!t.at.easy || !t.at.requestSent) return {};
  auto h = hedges_.find(t.hostKey);
  if (h == hedges_.end() || !h->second.mayHedge()) return {};
  std::optional<Clock::duration> after = h->second.after();
  if (!after) return {};
  return t.at.sentAt + *after;
}

void HttpClient::hedgeSlowViews() {
  const Clock::time_point now = Clock::now();
  std::vector<Transfer*> slow;
  for (auto& [p, t] : transfers_) {
    if (std::optional<Clock::time_point> at = hedgeAt(*t); at && now > *at) slow.push_back(p);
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
    transfers_.emplace(h, std::move(owned));
    byId_.emplace(h->id, h);
    route(h, t->url);
  }
}

void HttpClient::hedgeAnswered(HostQueue::Id original, GetOutcome&& o) {
  auto it = byId_.find(original);
  if (it == byId_.end()) return;
  Transfer* t = it->second;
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
  if (t->at.easy && t->at.requestSent) {
    t->orphan = true;
    return;
  }
  if (t->at.easy) {
    hosts_.ended(t->hostKey, t->id, t->kind, 0, false, Clock::now());
  } else if (!t->waiting) {
    hosts_.remove(t->hostKey, t->id);
  }
  complete(t, GetOutcome{});
}

bool HttpClient::stillOut(HostQueue::Id id) const {
  auto it = byId_.find(id);
  if (it == byId_.end()) return false;
  const Attempt& a = it->second->at;
  if (!a.easy || !a.requestSent) return false;
  if (!a.headersDone) return true;
  if (a.status == 204 || a.status == 304) return false;
  // Counted as they came off the wire, before any content decoding, as the length is.
  curl_off_t length = -1, got = 0;
  curl_easy_getinfo(a.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_getinfo(a.easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
  return length < 0 || got < length;
}

bool HttpClient::current(Transfer* t, void* easy) const {
  auto it = transfers_.find(t);
  return it != transfers_.end() && it->second->at.easy == easy;
}

void HttpClient::readMessages() {
  struct Ended {
    Transfer* t;
    CURL* easy;
    CURLcode code;
  };
  std::vector<Ended> ended;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multiOf(multi_), &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    char* priv = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
    ended.push_back({reinterpret_cast<Transfer*>(priv), m->easy_handle, m->data.result});
  }
  // Callbacks of earlier entries may end or replace later ones: check each is still current.
  for (const Ended& e : ended) {
    if (current(e.t, e.easy)) finished(e.t, e.code);
  }
}

int HttpClient::pollTimeoutMs() const {
  auto now = Clock::now();
  auto next = now + milliseconds(1000);
  for (auto& [p, t] : transfers_) {
    if (t->waiting) next = std::min(next, t->retryAt);
    if (t->at.easy && t->at.requestSent) {
      // The trickle rule marks what arrived a quarter window apart.
      next = std::min({next, t->at.lastByte + t->at.window, now + t->at.window / 4});
    }
    if (t->at.easy && !t->at.requestSent) next = std::min(next, now + milliseconds(250));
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
  for (auto& [p, t] : transfers_) {
    if (t->kind != HostQueue::Kind::PageView || !t->at.easy || t->orphan) continue;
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
  int running = 0;
  curl_multi_perform(multiOf(multi_), &running);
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
    curl_multi_poll(multiOf(multi_), nullptr, 0, pollTimeoutMs(), nullptr);
  }
}

void HttpClient::wait(WaitGroup& wg, const std::function<bool()>& stop) {
  runUntil([&wg] { return wg.count() <= 0; }, stop);
}

void HttpClient::abandon() {
  for (auto& [p, t] : transfers_) endAttempt(t.get());
  transfers_.clear();
  byId_.clear();
  hosts_.clear();
  hostReceived_.clear();
  answersByPort_.clear();
  hedges_.clear();
  deferred_.clear();
  throttles_.clear();
  throttling_ = 0;
}

}  // namespace vellix
