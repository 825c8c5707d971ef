#include "net/decision.h"

#include "net/transferfailure.h"

namespace vellix {
namespace {

Decision failed(Decision d, std::string cause) {
  d.kind = Decision::Fail;
  d.cause = std::move(cause);
  return d;
}

// An answer that asks the run to slow down costs no attempt: the transfer waits in its
// host's queue, in page order, until the site's pause is over.
Decision throttled(Decision d, const ThrottleCall& call) {
  if (call.fails) return failed(std::move(d), call.cause);
  d.kind = Decision::Retry;
  d.retryAt = call.until;
  d.spendsAttempt = false;
  d.inPageOrder = true;
  d.heard = false;  // the throttle's own line and progress tell of it
  return d;
}

bool setupTimedOut(const EndState& s, const AttemptFacts& f) {
  return !s.requestSent && (transportEnd(f.failure.code) == TransportEnd::TimedOut ||
                            f.abort == Abort::Handshake);
}

Decision retried(Decision d, const EndState& s, const AttemptFacts& f, const Verdict& v,
                 Clock::time_point now) {
  if (!v.fresh && setupTimedOut(s, f)) {
    d.setupTimeout = true;
    if (s.setupTimeouts + 1 >= kSetupTimeouts) {
      return failed(std::move(d),
                    f.abort == Abort::Handshake ? f.abortCause : describeFailure(f.failure));
    }
  }
  d.kind = Decision::Retry;
  d.retryAt = now + v.delay;
  d.stall = f.abort == Abort::Stall;
  // A race with a closing connection is the connection's, not the page's: it costs
  // none of the page's attempts, and the retry gets a connection of its own, closed
  // after it. So does a request the crossing guard held back, which never went out;
  // its new connection stays for others, since the one it met was only busy.
  const bool crossing = f.abort == Abort::Crossing;
  d.spendsAttempt = !v.fresh;
  if (crossing) {
    d.connection = ConnectionChoice::New;
  } else if (v.fresh) {
    d.connection = ConnectionChoice::Private;
    d.race = true;
  }
  d.heard = !crossing;
  return d;
}

}  // namespace

Decision decide(const EndState& s, const AttemptFacts& f, Clock::time_point now) {
  const Verdict v = judgeAttempt(f, s.rules, s.jitter, s.wallNow);
  Decision d;
  d.delivered = v.kind == Verdict::Done && f.status == 200;
  // Nobody waits for an orphan's answer: it neither retries nor follows a redirect.
  if (s.orphan) {
    d.kind = Decision::Drop;
    return d;
  }
  if (s.throttle) return throttled(std::move(d), *s.throttle);
  switch (v.kind) {
    case Verdict::Done:
      return d;
    case Verdict::Redirect:
      d.kind = Decision::Redirect;
      d.next = v.next;
      return d;
    case Verdict::Retry:
      return retried(std::move(d), s, f, v, now);
    case Verdict::Fail:
      break;
  }
  return failed(std::move(d), v.cause);
}

}  // namespace vellix
