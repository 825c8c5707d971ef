#include "net/retrypolicy.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "net/throttle.h"
#include "net/url.h"

namespace vellix {
namespace {

using std::chrono::milliseconds;

bool isRedirect(long s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

bool isRetryableStatus(long s) {
  return s == 408 || s == 425 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

// The attempt's own outcome, before the attempts left are counted.
struct Outcome {
  bool transient = false;
  std::string cause;  // "" for an answer
  Verdict redirect;   // kind Redirect when the answer is one to follow
};

Outcome attemptOutcome(const AttemptFacts& f) {
  Outcome o;
  switch (f.abort) {
    case Abort::Stall:
    case Abort::Handshake:
    case Abort::Crossing:
    case Abort::Damaged:  // a whole copy may come next time, as after a reset
    case Abort::Cut:
      o.transient = true;
      o.cause = f.abortCause;
      return o;
    case Abort::HeaderLimit:
    case Abort::BodyLimit:
    case Abort::FileFailed:
    case Abort::NotImage:
    case Abort::Encoding:
      o.cause = f.abortCause;
      return o;
    case Abort::None:
      break;
  }
  if (f.failure.failed()) {
    o.transient = isTransient(f.failure);
    o.cause = describeFailure(f.failure);
    return o;
  }
  if (f.status == 200) {
    if (f.contentLength >= 0 && f.bytesReceived < f.contentLength) {
      o.transient = true;
      o.cause = "unexpected EOF";
    }
    return o;
  }
  if (isRedirect(f.status)) {
    if (!f.hasLocation) {
      if (f.status == 307 || f.status == 308) return o;  // the final answer
      o.cause = std::to_string(f.status) + " response missing Location header";
      return o;
    }
    if (f.redirects + 1 >= kMaxRedirects) {
      o.cause = "stopped after " + std::to_string(kMaxRedirects) + " redirects";
      return o;
    }
    Result<std::string> next = resolveLocation(f.url, f.location);
    if (next.err) {
      o.cause = next.err.message();
      return o;
    }
    o.redirect.kind = Verdict::Redirect;
    o.redirect.next = next.value;
    return o;
  }
  o.transient = isRetryableStatus(f.status);
  return o;
}

}  // namespace

bool metClosingConnection(const AttemptFacts& f) {
  if (f.abort != Abort::None) return false;
  const TransportEnd end = transportEnd(f.failure.code);
  // Not HTTP ("Received HTTP/0.9 when not allowed"), or HTTP that makes no sense.
  if (end == TransportEnd::NotHttp) return f.reused;
  if (!isTransient(f.failure)) return false;
  switch (end) {
    case TransportEnd::SendFailed:  // the connection was closed under the request's writes
      return true;
    case TransportEnd::Lost:  // the connection dropped, also under an answer: a server that
                              // closes with requests unread discards what it had not sent
      return f.reused || f.failure.answered;
    case TransportEnd::Gone:  // a GOAWAY, a refused stream, or HTTP/1.1 closed right after
                              // the previous answer
      return f.reused && !f.failure.answered;
    default:
      return false;
  }
}

Verdict judgeAttempt(const AttemptFacts& f, const RetryRules& rules, double jitter,
                     std::time_t now) {
  Outcome o = attemptOutcome(f);
  if (o.redirect.kind == Verdict::Redirect) return o.redirect;
  Verdict v;
  // Held back before it went out: at once, on a connection of its own, which no other
  // request can be on yet.
  if (f.abort == Abort::Crossing) {
    v.kind = Verdict::Retry;
    v.fresh = true;
    return v;
  }
  // A 408 read from a reused HTTP/1.1 connection may be an answer the server gave
  // before the request went out, to the idle connection.
  const bool stray408 = f.status == 408 && f.reused && !f.multiplexed &&
                        !f.failure.failed() && f.abort == Abort::None;
  if (f.races < rules.raceRetries && (metClosingConnection(f) || stray408)) {
    v.kind = Verdict::Retry;
    v.fresh = true;
    return v;
  }
  if (o.transient && f.attempt < rules.maxAttempts) {
    v.kind = Verdict::Retry;
    std::optional<milliseconds> after = retryAfterWait(f.retryAfter, now);
    if (after && !f.failure.failed() && f.abort == Abort::None && isRetryableStatus(f.status)) {
      v.delay = std::min(*after, rules.retryAfterCap);
    } else {
      double base = static_cast<double>(rules.backoffBase.count());
      // The shift stops at 20 only to stay defined: the attempts end long before.
      double d = base * static_cast<double>(1LL << std::min(f.attempt - 1, 20));
      v.delay = milliseconds(static_cast<long long>(d * jitter));
    }
    return v;
  }
  if (!o.cause.empty()) {
    v.kind = Verdict::Fail;
    v.cause = o.cause;
  }
  return v;
}

}  // namespace vellix
