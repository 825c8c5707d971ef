// What follows an ended attempt (decide): one table over the rules that meet there, the
// retry policy's verdict, the throttles' call, the setup bound and the page view's twin.

#include "net/decision.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

namespace vellix {
namespace {

using std::chrono::milliseconds;

// A fixed instant handed to decide as the present, so the expected delays can be compared exactly,
// without reading the real clock.
const Clock::time_point kNow = Clock::time_point() + std::chrono::hours(1);

// The common start of the rows: at most five attempts, a first backoff of 500 ms and a request
// already sent. The change runs last, so a row can override any of these.
EndState state(const std::function<void(EndState&)>& change = [](EndState&) {}) {
  EndState s;
  s.rules = {5, milliseconds(500), milliseconds(60000)};
  s.requestSent = true;
  change(s);
  return s;
}

// The url matters beyond labelling: a relative Location is resolved against it. Rows that leave
// the attempt number alone expect the first backoff, 500 ms.
AttemptFacts facts(const std::function<void(AttemptFacts&)>& change) {
  AttemptFacts f;
  f.url = "https://library.example/img/1/medium";
  f.failure.peer = "127.0.0.1:8443";
  f.failure.host = "library.example";
  change(f);
  return f;
}

// The attempt number alone decides the outcome here: attempt 2 waits 500 ms doubled, 1000 ms,
// while attempt 5 has used up the limit and fails.
AttemptFacts reset(int attempt) {
  return facts([attempt](AttemptFacts& f) {
    f.failure.code = CURLE_RECV_ERROR;
    f.failure.osErrno = ECONNRESET;
    f.failure.connected = f.failure.tlsDone = true;
    f.attempt = attempt;
  });
}

// These facts alone don't make a setup timeout: the state's requestSent must be false as well. One
// row passes them with the request sent and expects an ordinary retry.
AttemptFacts setupTimeout() {
  return facts([](AttemptFacts& f) { f.failure.code = CURLE_OPERATION_TIMEDOUT; });
}

// An attempt the client ended itself. When the decision is to fail, the cause given here is
// expected in its text.
AttemptFacts aborted(Abort why, const char* cause) {
  return facts([why, cause](AttemptFacts& f) {
    f.abort = why;
    f.abortCause = cause;
  });
}

// The time is absolute, not a delay: kNow plus 1500 ms must come back as a retry 1500 ms from now.
ThrottleCall waitUntil(Clock::time_point until) {
  ThrottleCall c;
  c.until = until;
  return c;
}

ThrottleCall givesUp(const char* cause) {
  ThrottleCall c;
  c.fails = true;
  c.cause = cause;
  return c;
}

// Each row passes one state and one set of facts to decide and compares the decision. Kind,
// delivered and setupTimeout are checked on every row, the other fields only for the kinds that
// use them.
TEST(Decision, OnAnEndedAttempt) {
  using K = Decision::Kind;
  using C = ConnectionChoice;
  // Columns that don't apply to a row's kind still need a value, but it is not read: a Deliver
  // row's 0, true and Shared say nothing about the decision.
  struct Case {
    const char* name;
    EndState s;
    AttemptFacts f;
    K kind;
    bool delivered;
    const char* text;  // Fail: the cause (a part of it); Redirect: the next address
    long afterMs;      // Retry: from now (jitter 1)
    bool spends;       // Retry: counts as an attempt
    C connection;      // Retry: the next attempt's
    bool heard;        // Retry: the user hears of it
    bool race, stall, setup;
  };
  const Case cases[] = {
      {"200 delivered", state(), facts([](auto& f) { f.status = 200; }), K::Deliver, true, "",
       0, true, C::Shared, true, false, false, false},
      {"404 is an answer, not a delivery", state(), facts([](auto& f) { f.status = 404; }),
       K::Deliver, false, "", 0, true, C::Shared, true, false, false, false},
      {"a redirect is followed", state(),
       facts([](auto& f) {
         f.status = 302;
         f.hasLocation = true;
         f.location = "/img/2/medium";
       }),
       K::Redirect, false, "https://library.example/img/2/medium", 0, true, C::Shared, true,
       false, false, false},
      {"a reset is retried after the backoff", state(), reset(2), K::Retry, false, "", 1000,
       true, C::Shared, true, false, false, false},
      {"a reset on the last attempt fails", state(), reset(5), K::Fail, false,
       "connection reset by peer", 0, true, C::Shared, true, false, false, false},
      {"a closing connection is raced again at once, on one of its own", state(),
       facts([](auto& f) {
         f.failure.code = CURLE_GOT_NOTHING;
         f.reused = true;
       }),
       K::Retry, false, "", 0, false, C::Private, true, true, false, false},
      {"a request held back from a busy connection takes a new one, unheard", state(),
       aborted(Abort::Crossing, "connection busy with another request"), K::Retry, false, "",
       0, false, C::New, false, false, false, false},
      {"a stall is retried and counted", state(), aborted(Abort::Stall, "stalled"), K::Retry,
       false, "", 500, true, C::Shared, true, false, true, false},
      {"a first setup timeout is retried and counted",
       state([](auto& s) { s.requestSent = false; }), setupTimeout(), K::Retry, false, "", 500,
       true, C::Shared, true, false, false, true},
      {"a second setup timeout fails",
       state([](auto& s) {
         // One setup timeout is already on record. The row above has the same facts and is
         // retried, so this count, not the attempt limit, makes it fail.
         s.requestSent = false;
         s.setupTimeouts = 1;
       }),
       setupTimeout(), K::Fail, false, "timeout", 0, true, C::Shared, true, false, false, true},
      {"a second handshake that never ends fails with its own cause",
       state([](auto& s) {
         // A handshake the client cut off counts as a setup timeout just as libcurl's own timeout
         // does, but the failure keeps the abort's cause.
         s.requestSent = false;
         s.setupTimeouts = 1;
       }),
       aborted(Abort::Handshake, "tls: handshake never finished"), K::Fail, false,
       "tls: handshake never finished", 0, true, C::Shared, true, false, false, true},
      {"a timeout after the request went out is no setup timeout",
       state([](auto& s) { s.setupTimeouts = 1; }), setupTimeout(), K::Retry, false, "", 500,
       true, C::Shared, true, false, false, false},
      {"a throttle's pause costs no attempt and keeps page order",
       state([](auto& s) { s.throttle = waitUntil(kNow + milliseconds(1500)); }),
       facts([](auto& f) { f.status = 429; }), K::Retry, false, "", 1500, false, C::Shared,
       false, false, false, false},
      {"throttled beyond the bound fails",
       state([](auto& s) { s.throttle = givesUp("throttled for 15m0s"); }),
       facts([](auto& f) { f.status = 503; }), K::Fail, false, "throttled for 15m0s", 0, true,
       C::Shared, true, false, false, false},
      {"an orphan's answer is dropped, and told as delivered",
       state([](auto& s) { s.orphan = true; }), facts([](auto& f) { f.status = 200; }),
       K::Drop, true, "", 0, true, C::Shared, true, false, false, false},
      {"an orphan neither retries nor throttles", state([](auto& s) {
         // A reset is otherwise retried while attempts remain, so the orphan flag is what turns
         // this into a drop. Nothing arrived, hence delivered is false, unlike the 200 above.
         s.orphan = true;
       }),
       reset(1), K::Drop, false, "", 0, true, C::Shared, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = decide(c.s, c.f, kNow);
    // Fatal, because the checks below pick their fields by kind. A mismatch ends the whole test,
    // so later rows don't run.
    ASSERT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.delivered, c.delivered);
    if (c.kind == K::Fail) {
      EXPECT_NE(d.cause.find(c.text), std::string::npos) << d.cause;
    }
    if (c.kind == K::Redirect) {
      EXPECT_EQ(d.next, c.text);
    }
    EXPECT_EQ(d.setupTimeout, c.setup);
    // setupTimeout is compared before this point because a failing attempt reports it too. What
    // follows describes a next attempt, which only a retry has.
    if (c.kind != K::Retry) continue;
    EXPECT_EQ(d.retryAt - kNow, milliseconds(c.afterMs));
    EXPECT_EQ(d.spendsAttempt, c.spends);
    // Has no column of its own: a retry keeps page order exactly when a throttle set its time.
    EXPECT_EQ(d.inPageOrder, c.s.throttle.has_value());
    EXPECT_EQ(d.connection, c.connection);
    EXPECT_EQ(d.heard, c.heard);
    EXPECT_EQ(d.race, c.race);
    EXPECT_EQ(d.stall, c.stall);
  }
}

}  // namespace
}  // namespace vellix
