/*
 * Checks how judgeAttempt turns the facts of one finished attempt into a verdict: done, retry
 * after a delay, redirect to a next address, or fail with a cause. Each row starts from facts(),
 * which fills in a common address and peer and lets a lambda change only what matters to the case.
 * Rules, jitter and the current time are passed in as fixed values, so the expected delays are
 * exact. Races with a closing connection have a table of their own, where metClosingConnection is
 * checked beside the verdict.
 */
#include "net/retrypolicy.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <functional>

namespace vellix {
namespace {

using std::chrono::milliseconds;

// Attempt 5 is the last, the backoff starts at 500 ms, and a wait is capped at 60000 ms. The
// attempt numbers and delays in the tables below are worked out from these values, so they change
// together.
const RetryRules kRules{5, milliseconds(500), milliseconds(60000)};
// libcurl's text for a reset read under OpenSSL, with this system's errno number
// and wording (ECONNRESET is 104 on Linux, 54 on macOS and the BSDs).
const std::string kSslReadReset = std::string("OpenSSL SSL_read: ") +
                                  std::strerror(ECONNRESET) + ", errno " +
                                  std::to_string(ECONNRESET);
// The Retry-After date in the table is 06:53:30 GMT, ten seconds after this moment, which gives
// its 10000 ms.
constexpr std::time_t kNow = 1766300000;  // Sun, 21 Dec 2025 06:53:20 GMT

AttemptFacts facts(const std::function<void(AttemptFacts&)>& change) {
  AttemptFacts f;
  f.url = "https://library.example/img/1/medium";
  f.failure.peer = "127.0.0.1:8443";
  f.failure.host = "library.example";
  change(f);
  return f;
}

// With jitter 1.0 the backoff is 500 ms doubled for each attempt already made: 500 on the first,
// 1000 on the second, 2000 on the third. The last attempt ends differently by kind of trouble: a
// 503 is handed on as the answer (Done), while a broken connection becomes a Fail with its cause.
TEST(RetryPolicy, VerdictPerAttempt) {
  struct Case {
    const char* name;
    AttemptFacts f;
    Verdict::Kind kind;
    const char* text;  // Fail: the cause; Redirect: the next address
    long delayMs;      // Retry (jitter 1.0)
  };
  // A readable Retry-After replaces the backoff: "12" gives 12000 ms, and "86400" is cut to 60000.
  // For the tunnel reset the cause must say "connection reset by peer" although osErrno holds
  // EPIPE, so the reason has to come from the detail text. "../2/medium" seen from /img/1/medium
  // drops the last segment and then "1", giving /img/2/medium. With nine redirects already
  // followed, the next one is the tenth and fails. A missing Location is an error for 302 but
  // leaves 307 as a plain answer.
  const Case cases[] = {
      {"200 complete", facts([](auto& f) { f.status = 200; }), Verdict::Done, "", 0},
      {"200 with unknown length", facts([](auto& f) {
         f.status = 200;
         f.bytesReceived = 7;
       }),
       Verdict::Done, "", 0},
      {"200 cut short", facts([](auto& f) {
         f.status = 200;
         f.contentLength = 100;
         f.bytesReceived = 40;
       }),
       Verdict::Retry, "", 500},
      {"404 is an answer", facts([](auto& f) { f.status = 404; }), Verdict::Done, "", 0},
      {"503, third attempt: doubled twice", facts([](auto& f) {
         f.status = 503;
         f.attempt = 3;
       }),
       Verdict::Retry, "", 2000},
      {"503 on the last attempt is the answer", facts([](auto& f) {
         f.status = 503;
         f.attempt = 5;
       }),
       Verdict::Done, "", 0},
      {"429 Retry-After seconds", facts([](auto& f) {
         f.status = 429;
         f.retryAfter = "12";
       }),
       Verdict::Retry, "", 12000},
      {"503 Retry-After date", facts([](auto& f) {
         f.status = 503;
         f.retryAfter = "Sun, 21 Dec 2025 06:53:30 GMT";
       }),
       Verdict::Retry, "", 10000},
      {"Retry-After capped", facts([](auto& f) {
         f.status = 429;
         f.retryAfter = "86400";
       }),
       Verdict::Retry, "", 60000},
      {"unreadable Retry-After: backoff", facts([](auto& f) {
         f.status = 429;
         f.retryAfter = "soon";
       }),
       Verdict::Retry, "", 500},
      // A fresh tunnel (CONNECT 200) reset mid-body; the teardown left EPIPE behind.
      {"reset on a tunnel of its own", facts([](auto& f) {
         f.status = 200;
         f.failure.code = CURLE_RECV_ERROR;
         f.failure.connectCode = 200;
         f.failure.proxyHost = "127.0.0.1";
         f.failure.osErrno = EPIPE;
         f.failure.detail = kSslReadReset;
       }),
       Verdict::Retry, "", 500},
      {"same reset on the last attempt", facts([](auto& f) {
         f.attempt = 5;
         f.failure.code = CURLE_RECV_ERROR;
         f.failure.connectCode = 200;
         f.failure.proxyHost = "127.0.0.1";
         f.failure.osErrno = EPIPE;
         f.failure.detail = kSslReadReset;
       }),
       Verdict::Fail, "read tcp 127.0.0.1:8443: connection reset by peer", 0},
      {"proxy refused the tunnel", facts([](auto& f) {
         f.failure.code = CURLE_RECV_ERROR;
         f.failure.connectCode = 407;
         f.failure.proxyHost = "127.0.0.1";
       }),
       Verdict::Fail, "proxyconnect tcp: proxy answered 407 to the tunnel request", 0},
      {"certificate not trusted", facts([](auto& f) {
         f.failure.code = CURLE_PEER_FAILED_VERIFICATION;
         f.failure.verifyResult = 20;
       }),
       Verdict::Fail,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", 0},
      {"stalled", facts([](auto& f) {
         f.abort = Abort::Stall;
         f.abortCause = "stalled: no data received for 60s";
         f.attempt = 2;
       }),
       Verdict::Retry, "", 1000},
      {"page file unwritable", facts([](auto& f) {
         f.status = 200;
         f.abort = Abort::FileFailed;
         f.abortCause = "write /x: no space left on device";
       }),
       Verdict::Fail, "write /x: no space left on device", 0},
      {"redirect, relative", facts([](auto& f) {
         f.status = 302;
         f.hasLocation = true;
         f.location = "../2/medium";
       }),
       Verdict::Redirect, "https://library.example/img/2/medium", 0},
      {"tenth redirect", facts([](auto& f) {
         f.status = 301;
         f.hasLocation = true;
         f.location = "/x";
         f.redirects = 9;
       }),
       Verdict::Fail, "stopped after 10 redirects", 0},
      {"302 without Location", facts([](auto& f) { f.status = 302; }), Verdict::Fail,
       "302 response missing Location header", 0},
      {"307 without Location is the answer", facts([](auto& f) { f.status = 307; }),
       Verdict::Done, "", 0},
      {"redirect to an unparsable Location", facts([](auto& f) {
         f.status = 302;
         f.hasLocation = true;
         f.location = "http://[::1";
       }),
       Verdict::Fail, "failed to parse Location header \"http://[::1\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = judgeAttempt(c.f, kRules, 1.0, kNow);
    EXPECT_EQ(v.kind, c.kind);
    // Text and delay are compared only for the kinds that use them; the "" and 0 in the other rows
    // are fillers.
    if (c.kind == Verdict::Fail) {
      EXPECT_EQ(v.cause, c.text);
    }
    if (c.kind == Verdict::Redirect) {
      EXPECT_EQ(v.next, c.text);
    }
    if (c.kind == Verdict::Retry) {
      EXPECT_EQ(v.delay.count(), c.delayMs);
    }
  }
}

// The first backoff of 500 ms becomes 375 at 0.75 and 625 at 1.25. A wait named by the server is
// left alone: 20 seconds at 1.25 stays 20000 ms, not 25000, so jitter must be applied to the
// backoff and not to the final delay.
TEST(RetryPolicy, JitterSpreadsTheBackoffOnly) {
  AttemptFacts f = facts([](auto& a) { a.status = 502; });
  EXPECT_EQ(judgeAttempt(f, kRules, 0.75, kNow).delay.count(), 375);
  EXPECT_EQ(judgeAttempt(f, kRules, 1.25, kNow).delay.count(), 625);
  f.status = 429;
  f.retryAfter = "20";
  EXPECT_EQ(judgeAttempt(f, kRules, 1.25, kNow).delay.count(), 20000);
}

// A request that met a connection the server was closing is retried at once on a fresh
// connection, without counting as an attempt, until the race budget is spent; other
// failures spend attempts as before.
TEST(RetryPolicy, ClosingConnectionRaces) {
  struct Case {
    const char* name;
    AttemptFacts f;
    // Not the same question as fresh. Once the race budget is spent, closing stays true while
    // fresh is false; a 408 on a reused HTTP/1.1 connection and the crossing guard are the
    // reverse, fresh without closing.
    bool closing;        // metClosingConnection
    bool fresh;          // a retry at once on a fresh connection, not an attempt
    Verdict::Kind kind;
  };
  // Attempt 1 with no races so far is the default, so a row names these two only when it tests the
  // last attempt or a spent budget.
  auto failed = [](int code, bool reused, bool answered, int attempt = 1, int races = 0) {
    return facts([=](auto& f) {
      f.failure.code = code;
      f.failure.answered = answered;
      f.reused = reused;
      f.attempt = attempt;
      f.races = races;
      // This code alone says only that initialisation failed; the detail tells that the send found
      // no connected filter.
      if (code == CURLE_FAILED_INIT) f.failure.detail = "[CONN-7-0] send: no filter connected";
    });
  };
  // Reuse and answered decide most rows. A receive error before any answer counts as a race under
  // neither flag, yet a send error does. Three races spend the budget: attempt 2 then gets an
  // ordinary retry and attempt 5 fails, whereas attempt 5 with no races is still retried at once.
  // The crossing guard is retried even with both used up. Two rows fix the order of the checks:
  // 297000 header bytes win over a receive error under an answer, and a stall wins over a receive
  // error on a reused connection.
  const Case cases[] = {
      {"no filter connected on a reused h2 connection", failed(CURLE_FAILED_INIT, true, false),
       true, true, Verdict::Retry},
      {"the same on the last attempt costs none", failed(CURLE_FAILED_INIT, true, false, 5),
       true, true, Verdict::Retry},
      {"stream left out by a GOAWAY", failed(CURLE_HTTP2, true, false), true, true, Verdict::Retry},
      {"HTTP/1.1: nothing on a kept-alive connection", failed(CURLE_GOT_NOTHING, true, false),
       true, true, Verdict::Retry},
      {"answer cut by the server's close", failed(CURLE_SEND_ERROR, false, true), true,
       true, Verdict::Retry},
      {"reset under an answer", failed(CURLE_RECV_ERROR, false, true), true, true, Verdict::Retry},
      {"a request that could not be written, on a connection of its own",
       failed(CURLE_SEND_ERROR, false, false), true, true, Verdict::Retry},
      {"reset before any answer on a connection of its own", failed(CURLE_RECV_ERROR, false, false),
       false, false, Verdict::Retry},
      {"budget spent: an attempt again", failed(CURLE_FAILED_INIT, true, false, 2, 3), true,
       false, Verdict::Retry},
      {"budget spent on the last attempt: the page fails",
       failed(CURLE_FAILED_INIT, true, false, 5, 3), true, false, Verdict::Fail},
      {"no answer on a connection of its own", failed(CURLE_GOT_NOTHING, false, false), false,
       false, Verdict::Retry},
      // One event, reported by libcurl versions as any of three codes: treated alike.
      {"h2 stream cut short after its answer began", failed(CURLE_HTTP2_STREAM, true, true),
       true, true, Verdict::Retry},
      {"clean close short of the length", failed(CURLE_PARTIAL_FILE, true, true), true,
       true, Verdict::Retry},
      {"h2 stream reset before its answer, on a stream of its own",
       failed(CURLE_HTTP2_STREAM, false, false), false, false, Verdict::Retry},
      {"not HTTP, read from a reused connection", failed(CURLE_UNSUPPORTED_PROTOCOL, true, false),
       true, true, Verdict::Retry},
      {"a weird reply on a reused connection", failed(CURLE_WEIRD_SERVER_REPLY, true, true),
       true, true, Verdict::Retry},
      {"not HTTP on a connection of its own is final",
       failed(CURLE_UNSUPPORTED_PROTOCOL, false, false), false, false, Verdict::Fail},
      {"a 408 read from a reused HTTP/1.1 connection", facts([](auto& f) {
         f.status = 408;
         f.reused = true;
       }),
       false, true, Verdict::Retry},
      {"a 408 on a connection of its own spends an attempt", facts([](auto& f) {
         f.status = 408;
       }),
       false, false, Verdict::Retry},
      {"a 408 over HTTP/2 is the server's own", facts([](auto& f) {
         f.status = 408;
         f.reused = true;
         f.multiplexed = true;
       }),
       false, false, Verdict::Retry},
      {"held back by the crossing guard", facts([](auto& f) {
         f.abort = Abort::Crossing;
         f.attempt = 5;
         f.races = 3;
       }),
       false, true, Verdict::Retry},
      {"connect refused", failed(CURLE_COULDNT_CONNECT, false, false), false, false, Verdict::Retry},
      {"headers too large are final", facts([](auto& f) {
         f.failure.code = CURLE_RECV_ERROR;
         f.failure.answered = true;
         f.failure.headerBytes = 297000;
       }),
       false, false, Verdict::Fail},
      {"a stall is no race", facts([](auto& f) {
         f.abort = Abort::Stall;
         f.abortCause = "stalled: under 64 bytes/s for 60s";
         f.reused = true;
         f.failure.code = CURLE_RECV_ERROR;
       }),
       false, false, Verdict::Retry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metClosingConnection(c.f), c.closing);
    Verdict v = judgeAttempt(c.f, kRules, 1.0, kNow);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.fresh, c.fresh);
    // A fresh retry must not wait; the delays of ordinary retries are covered by the first table.
    if (c.fresh) {
      EXPECT_EQ(v.delay.count(), 0);
    }
  }
}

}  // namespace
}  // namespace vellix
