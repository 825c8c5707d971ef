#include "net/attemptend.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "net/attemptinput.h"
#include "net/pagesink.h"
#include "net/url.h"

namespace vellix {

void freshAttempt(Transfer& t, const AttemptStart& start) {
  t.at = Attempt{};
  t.at.serial = start.serial;
  t.at.started = start.now;
  inputStarts(t.at, start.now);
  t.at.pipeWait = start.pipeWait;
  if (!t.req.filePath.empty()) t.at.arrival = std::make_unique<PageArrival>();
  t.at.window = stallWindow(start.stallTimeout, t.stalls);
  // After meeting a connection the server was closing: a new connection, not a cached
  // one that may be closing too, closed once done, so that no later request meets it as
  // the server closes it in turn. A page view asked for again gets a connection of its
  // own the same way.
  t.at.connectionChoice = t.isHedge ? ConnectionChoice::Private
                                    : std::exchange(t.nextConnection, ConnectionChoice::Shared);
  // The page views keep HTTP/1.1 connections of their own where they go apart. A page
  // view asked for again needs a connection other than the one its first request waits
  // on: a multiplexed one would hold it behind the same lost segment.
  //
  // A request sent again after it met a closing connection goes over HTTP/1.1 too: libcurl
  // puts other streams on a new HTTP/2 connection at once, and a server that closes after
  // one answer (or as soon as it is idle) breaks the request there again, up to its last
  // free retry; an HTTP/1.1 connection of its own carries it alone.
  t.at.http1Only = (t.kind == HostQueue::Kind::PageView && (t.isHedge || start.chainApart)) ||
                   t.at.connectionChoice == ConnectionChoice::Private;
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
  ask.connection = t.at.connectionChoice;
  // Over HTTP/2 the server sends a page view's answer ahead of image bytes: the highest
  // weight against the default one, so a page view gets 16 parts of the line to an image's
  // one while both are ready.
  ask.pageView = t.kind == HostQueue::Kind::PageView;
  ask.weight = ask.pageView ? 256 : 16;
  return ask;
}

void applyRedirect(Transfer& t, const Decision& d) {
  // Redirect hops are not attempts.
  t.referer = refererFor(t.url, d.next);
  ++t.redirects;
}

void applyRetry(Transfer& t, const Decision& d) {
  forgetEarlierBytes(t);
  if (d.stall) ++t.stalls;
  if (d.race) ++t.races;
  if (d.setupTimeout) ++t.setupTimeouts;
  t.spendsAttempt = d.spendsAttempt;
  t.inPageOrder = d.inPageOrder;
  t.nextConnection = d.connection;
  // The pause of a throttle is the refused request's own as well: an answer to a request
  // that was already out may lift the host's hold before it is over.
  t.waiting = true;
  t.retryAt = d.retryAt;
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

bool takeUpRetry(Transfer& t) {
  t.waiting = false;
  if (t.spendsAttempt) ++t.attempts;
  return std::exchange(t.inPageOrder, false);
}

GetOutcome finalOutcome(Transfer& t, const Decision& d, const AttemptFacts& facts) {
  GetOutcome o;
  Attempt& a = t.at;
  if (d.kind == Decision::Fail) {
    o.err = Error(d.cause).wrap(getContext(t.req.url));
    return o;
  }
  o.status = facts.status;
  o.statusText = std::move(a.statusText);
  if (facts.status == 200) o.body = std::move(a.body);
  o.endVouched = facts.contentLength >= 0 || a.chunked || (a.decoder && a.decoder->ended());
  if (facts.status == 200 && a.arrival) {
    o.bodyBytes = a.arrival->length();
    o.sha256 = a.arrival->digest();
    o.checksum = a.arrival->checksum();
  }
  o.etag = std::move(a.etag);
  o.lastModified = std::move(a.lastModified);
  return o;
}

}  // namespace vellix
