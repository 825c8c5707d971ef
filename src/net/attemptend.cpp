#include "net/attemptend.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "net/pagesink.h"
#include "net/transferfailure.h"

namespace vellix {
namespace {

// Attempts of one request that may time out while setting up their connection.
constexpr int kSetupTimeouts = 2;

}  // namespace

void freshAttempt(Transfer& t, std::chrono::milliseconds stallTimeout, bool chainApart) {
  t.at = Attempt{};
  if (!t.req.filePath.empty()) t.at.arrival = std::make_unique<PageArrival>();
  t.at.window = stallWindow(stallTimeout, t.stalls);
  // The page views keep HTTP/1.1 connections of their own where they go apart. A page
  // view asked for again needs a connection other than the one its first request waits
  // on: a multiplexed one would hold it behind the same lost segment.
  //
  // A request sent again after it met a closing connection goes over HTTP/1.1 too: libcurl
  // puts other streams on a new HTTP/2 connection at once, and a server that closes after
  // one answer (or as soon as it is idle) breaks the request there again, up to its last
  // free retry; an HTTP/1.1 connection of its own carries it alone.
  t.at.http1Only = (t.kind == HostQueue::Kind::PageView && (t.isHedge || chainApart)) ||
                   t.freshConnection;
}

AttemptAsk askFor(const Transfer& t) {
  AttemptAsk ask;
  ask.key = {t.id, t.at.serial};
  ask.url = t.url;
  ask.referer = t.referer;
  ask.proxy = t.proxy;
  ask.hostKey = t.hostKey;
  ask.headers = t.req.headers;
  ask.http1Only = t.at.http1Only;
  ask.pipeWait = t.at.pipeWait;
  // After meeting a connection the server was closing: a new connection, not a cached
  // one that may be closing too, closed once done, so that no later request meets it as
  // the server closes it in turn. Such a retry asks for HTTP/1.1 alone (freshAttempt),
  // so no other stream shares the connection meanwhile. A page view asked for again gets
  // a connection of its own the same way.
  if (t.freshConnection || t.isHedge) {
    ask.connection = ConnectionChoice::Private;
  } else if (t.newConnection) {
    ask.connection = ConnectionChoice::New;
  }
  // Over HTTP/2 the server sends a page view's answer ahead of image bytes: the highest
  // weight against the default one, so a page view gets 16 parts of the line to an image's
  // one while both are ready.
  ask.pageView = t.kind == HostQueue::Kind::PageView;
  ask.weight = ask.pageView ? 256 : 16;
  return ask;
}

void boundSetupTimeouts(Transfer& t, const AttemptFacts& facts, Verdict& v) {
  const Attempt& a = t.at;
  if (v.kind == Verdict::Retry && !v.fresh && !a.requestSent &&
      (transportEnd(facts.failure.code) == TransportEnd::TimedOut || a.abort == Abort::Handshake) &&
      ++t.setupTimeouts >= kSetupTimeouts) {
    v.kind = Verdict::Fail;
    v.cause = a.abort == Abort::Handshake ? a.abortCause : describeFailure(facts.failure);
  }
}

bool readyRetry(Transfer& t, const Verdict& v) {
  const Attempt& a = t.at;
  forgetEarlierBytes(t);
  if (a.abort == Abort::Stall) ++t.stalls;
  // A race with a closing connection is the connection's, not the page's: it costs
  // none of the page's attempts, and the retry gets a connection of its own, closed
  // after it. So does a request the crossing guard held back, which never went out;
  // its new connection stays for others, since the one it met was only busy.
  const bool crossing = a.abort == Abort::Crossing;
  t.spendsAttempt = !v.fresh;
  t.freshConnection = v.fresh && !crossing;
  t.newConnection = crossing;
  if (v.fresh && !crossing) ++t.races;
  t.waiting = true;
  t.retryAt = Clock::now() + v.delay;
  return !crossing;
}

std::vector<HostQueue::Id> dueRetries(const Transfers& transfers, Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, HostQueue::Id>> due;
  for (const auto& [id, t] : transfers) {
    if (t->waiting && t->retryAt <= now) due.emplace_back(t->retryAt, id);
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<HostQueue::Id> ids;
  for (const auto& d : due) ids.push_back(d.second);
  return ids;
}

GetOutcome finalOutcome(Transfer& t, const Verdict& v, const AttemptFacts& facts) {
  GetOutcome o;
  Attempt& a = t.at;
  if (v.kind == Verdict::Fail) {
    o.err = Error(v.cause).wrap(getContext(t.req.url));
    return o;
  }
  o.status = a.status;
  o.statusText = std::move(a.statusText);
  if (a.status == 200) o.body = std::move(a.body);
  o.endVouched = facts.contentLength >= 0 || a.chunked || (a.decoder && a.decoder->ended());
  if (a.status == 200 && a.arrival) {
    o.bodyBytes = a.arrival->length();
    o.sha256 = a.arrival->digest();
  }
  o.etag = std::move(a.etag);
  o.lastModified = std::move(a.lastModified);
  return o;
}

}  // namespace vellix
