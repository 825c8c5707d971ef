// The loop's time rules on a FakeClock, in milliseconds: when an attempt ends (stall,
// trickle, handshake), when the next one starts (backoff, Retry-After, a race, a
// throttle's pause), when a slow page view is asked again and when a GET gives up (the
// throttle's bound, the setup bound, the attempts). Each table runs the whole loop on
// the fake runner, so the rules are checked where they meet, not only one by one; the
// delays' jitter is fixed at 1 where a table times them.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>

#include "client_loop_fixture.h"

namespace vellix {
namespace {

using std::chrono::milliseconds;
using testing::answer;
using testing::Loop;
using testing::pageUrl;
using testing::Play;
using testing::quickOptions;
using testing::refused;
using testing::reset;

long long ms(Clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

Play silent() {  // its request goes out; nothing ever comes back
  Play p;
  p.statusLine.clear();
  p.ends = false;
  return p;
}

Play trickles() {  // ten body bytes a second, without end
  Play p;
  p.trickle = milliseconds(100);
  return p;
}

Play handshakeHangs() {  // TCP stands, TLS never finishes
  Play p;
  p.sends = false;
  p.ends = false;
  p.statusLine.clear();
  p.facts = HandleFacts{};
  p.facts.tcpUp = true;
  p.facts.primaryIp = "127.0.0.1";
  p.facts.primaryPort = 443;
  return p;
}

Play race() {  // closed right after the previous answer on a reused connection
  Play p;
  p.statusLine.clear();
  p.code = CURLE_GOT_NOTHING;
  p.facts.connects = 0;
  return p;
}

using Tweak = std::function<void(ClientOptions&)>;
const Tweak kAsIs = [](ClientOptions&) {};

ClientOptions options(const Tweak& tweak) {
  ClientOptions o = quickOptions();
  tweak(o);
  return o;
}

TEST(ClientRules, AnAttemptEndsWhenItsRuleSays) {
  struct Case {
    const char* name;
    Play play;
    long long from, to;  // its end, ms after its start
    const char* cause;   // with no attempt left
  };
  const Case cases[] = {
      {"no byte for the stall window (300 ms)", silent(), 300, 302,
       "stalled: no data received for 300ms"},
      {"a trickle over the stall window", trickles(), 300, 380,
       "stalled: under 64 bytes/s for 300ms"},
      {"a TLS handshake past its 10 s", handshakeHangs(), 10000, 10251,
       "never finished the TLS handshake in 10s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop(options([](ClientOptions& o) { o.maxAttempts = 1; }));
    const std::string url = pageUrl(1);
    loop.fake->plays[url] = {c.play};
    loop.get(url);
    const GetOutcome& got = loop.outcome(url);
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.message().find(c.cause), std::string::npos) << got.err.message();
    const testing::Started run = loop.fake->startedFor(url).at(0);
    EXPECT_GE(ms(run.removedAt - run.at), c.from);
    EXPECT_LE(ms(run.removedAt - run.at), c.to);
  }
}

TEST(ClientRules, TheNextAttemptStartsWhenItsRuleSays) {
  struct Case {
    const char* name;
    Tweak tweak;
    std::deque<Play> plays;
    std::size_t after;    // the gap after this attempt (from 0)
    long long from, to;   // ms from its end to the next one's start, every delay's jitter 1
  };
  const Tweak backoff = [](ClientOptions& o) { o.backoffBase = milliseconds(500); };
  const Case cases[] = {
      {"a reset: the backoff", backoff, {reset(), answer("p")}, 0, 500, 501},
      {"a second reset: the backoff doubled", backoff, {reset(), reset(), answer("p")}, 1, 1000,
       1001},
      {"a stall: the backoff", backoff, {silent(), answer("p")}, 0, 500, 501},
      // At once: within a few of the loop's turns.
      {"a race with a closing connection: at once", backoff, {race(), answer("p")}, 0, 0, 5},
      {"a 500's Retry-After, as asked", backoff,
       {refused("HTTP/1.1 500 Internal Server Error", "3"), answer("p")}, 0, 3000, 3002},
      {"a 500's Retry-After of a day: a minute at most", backoff,
       {refused("HTTP/1.1 500 Internal Server Error", "86400"), answer("p")}, 0, 60000, 60002},
      {"a 429's Retry-After: the site's pause", backoff,
       {refused("HTTP/1.1 429 Too Many Requests", "2"), answer("p")}, 0, 2000, 2002},
      {"a 503 without Retry-After: the first pause",
       [](ClientOptions& o) { o.throttlePause = milliseconds(1000); },
       {refused("HTTP/1.1 503 Service Unavailable", ""), answer("p")}, 0, 1000, 1001},
      {"a 429's Retry-After: 0 says nothing of when: the first pause",
       [](ClientOptions& o) { o.throttlePause = milliseconds(1000); },
       {refused("HTTP/1.1 429 Too Many Requests", "0"), answer("p")}, 0, 1000, 1001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop(options(c.tweak), 1.0);
    const std::string url = pageUrl(2);
    loop.fake->plays[url] = c.plays;
    loop.get(url);
    const GetOutcome& got = loop.outcome(url);
    EXPECT_FALSE(got.err) << got.err.message();
    const auto runs = loop.fake->startedFor(url);
    ASSERT_EQ(runs.size(), c.plays.size());
    const long long gap = ms(runs[c.after + 1].at - runs[c.after].removedAt);
    EXPECT_GE(gap, c.from);
    EXPECT_LE(gap, c.to);
  }
}

TEST(ClientRules, ASlowPageViewIsAskedAgainWhenItsRuleSays) {
  struct Case {
    const char* name;
    int timed;             // page views answered before it
    milliseconds took;     // each
    long long from, to;    // its twin's start, ms after its own; -1 for none
  };
  const Case cases[] = {
      {"twice the median", 8, milliseconds(100), 200, 203},
      {"the median and 50 ms, on a fast line", 8, milliseconds(20), 70, 73},
      {"not before eight page views are timed", 7, milliseconds(20), -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop(options([](ClientOptions& o) { o.stallTimeout = std::chrono::seconds(60); }));
    for (int n = 0; n < c.timed; ++n) {
      loop.fake->plays[pageUrl(100 + n)] = {answer("view", c.took)};
      loop.get(pageUrl(100 + n));
      ASSERT_EQ(loop.outcome(pageUrl(100 + n)).status, 200);
    }
    const std::string url = pageUrl(4);
    loop.fake->plays[url] = {answer("slow", std::chrono::seconds(5)), answer("twin", c.took)};
    loop.get(url);
    loop.outcome(url);
    const auto runs = loop.fake->startedFor(url);
    if (c.from < 0) {
      EXPECT_EQ(runs.size(), 1u);
      continue;
    }
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_TRUE(runs[1].isHedge);
    const long long after = ms(runs[1].at - runs[0].at);
    EXPECT_GE(after, c.from);
    EXPECT_LE(after, c.to);
  }
}

TEST(ClientRules, AGetGivesUpWhenItsBoundSays) {
  struct Case {
    const char* name;
    Tweak tweak;
    std::deque<Play> plays;
    long long from, to;  // ms from the GET to its failure, every delay's jitter 1
    const char* cause;
  };
  Play unavailable;
  unavailable.statusLine = "HTTP/1.1 503 Service Unavailable";
  const Case cases[] = {
      {"throttled without a break for the bound (5 s)",
       [](ClientOptions& o) {
         o.throttleBound = std::chrono::seconds(5);
         o.throttlePause = milliseconds(1000);
       },
       std::deque<Play>(40, unavailable), 5000, 5010,
       "the longest a run waits while throttled"},
      {"a Retry-After beyond the bound: at once", kAsIs,
       {refused("HTTP/1.1 429 Too Many Requests", "86400")}, 0, 1,
       "longer than a run waits while throttled"},
      {"a second handshake past its 10 s, attempts left or not",
       [](ClientOptions& o) { o.backoffBase = milliseconds(500); },
       {handshakeHangs(), handshakeHangs(), answer("never asked for")}, 20500, 21004,
       "never finished the TLS handshake in 10s"},
      {"a second stall, in a third of the window, on the last attempt",
       [](ClientOptions& o) {
         o.maxAttempts = 2;
         o.backoffBase = milliseconds(500);
       },
       {silent(), silent()}, 900, 905, "stalled: no data received for 100ms"},
      {"a second trickle, over a third of the window, on the last attempt",
       [](ClientOptions& o) {
         o.maxAttempts = 2;
         o.backoffBase = milliseconds(500);
       },
       {trickles(), trickles()}, 900, 1005, "for 100ms"},
      {"five trickles with the shipped limits: within the 185 s the man page states",
       [](ClientOptions& o) {
         const ClientOptions shipped;
         o.maxAttempts = shipped.maxAttempts;
         o.backoffBase = shipped.backoffBase;
         o.stallTimeout = shipped.stallTimeout;
       },
       std::deque<Play>(5, trickles()), 147500, 185000, "stalled: under 64 bytes/s for 20s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop(options(c.tweak), 1.0);
    const std::string url = pageUrl(3);
    loop.fake->plays[url] = c.plays;
    Clock::duration failedAt{};
    GetRequest req;
    req.url = url;
    req.pageView = true;
    req.onDone = [&](GetOutcome&& o) {
      failedAt = loop.clock.elapsed();
      loop.outcomes[url] = std::move(o);
    };
    loop.client->add(std::move(req));
    const GetOutcome& got = loop.outcome(url);
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.message().find(c.cause), std::string::npos) << got.err.message();
    EXPECT_GE(ms(failedAt), c.from);
    EXPECT_LE(ms(failedAt), c.to);
  }
}

}  // namespace
}  // namespace vellix
