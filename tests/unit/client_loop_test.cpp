// The client's loop on a played runner: retries, races, the crossing guard, stalls,
// page views asked twice, page views apart, throttling and setup timeouts, without a
// network.

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_loop_fixture.h"
#include "test_files.h"

namespace vellix {
namespace {

using std::chrono::milliseconds;
using testing::answer;
using testing::FakeRunner;
using testing::kHost;
using testing::Loop;
using testing::pageUrl;
using testing::Play;
using testing::quickOptions;
using testing::refused;
using testing::reset;

TEST(ClientLoop, ResetIsRetriedAndSpendsAnAttempt) {
  struct Case {
    int resets;
    int maxAttempts;
    bool delivered;
  };
  for (Case c : {Case{1, 2, true}, Case{2, 2, false}, Case{3, 5, true}}) {
    ClientOptions o = quickOptions();
    o.maxAttempts = c.maxAttempts;
    Loop loop(o);
    const std::string url = pageUrl(1);
    for (int i = 0; i < c.resets; ++i) loop.fake->plays[url].push_back(reset());
    loop.fake->plays[url].push_back(answer("page one"));
    loop.get(url);
    const GetOutcome& got = loop.outcome(url);
    SCOPED_TRACE(std::to_string(c.resets) + " resets, " + std::to_string(c.maxAttempts));
    if (c.delivered) {
      EXPECT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body, "page one");
      EXPECT_EQ(loop.fake->startedFor(url).size(), static_cast<std::size_t>(c.resets + 1));
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err.message().find("Get " + url), std::string::npos) << got.err.message();
      EXPECT_EQ(loop.fake->startedFor(url).size(), static_cast<std::size_t>(c.maxAttempts));
    }
  }
}

TEST(ClientLoop, ClosingConnectionRaceIsRetriedFreshWithoutSpendingAnAttempt) {
  ClientOptions o = quickOptions();
  o.maxAttempts = 1;
  Loop loop(o);
  const std::string url = pageUrl(2);
  Play race;  // closed right after the previous answer on a reused connection
  race.statusLine.clear();
  race.code = CURLE_GOT_NOTHING;
  race.facts.connects = 0;
  loop.fake->plays[url] = {race, answer("page two")};
  loop.get(url);
  const GetOutcome& got = loop.outcome(url);
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.body, "page two");
  auto runs = loop.fake->startedFor(url);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[0].fresh);
  EXPECT_TRUE(runs[1].fresh);  // a connection of its own, closed after it
  EXPECT_FALSE(runs[0].http1Only);
  EXPECT_TRUE(runs[1].http1Only);  // which no other stream can share
}

TEST(ClientLoop, CrossingGuardHoldsBackARequestOnABusyConnection) {
  std::uint64_t held = 0;
  ClientOptions o = quickOptions();
  o.maxAttempts = 1;
  o.crossingsHeld = &held;
  {
    Loop loop(o);
    const std::string first = "https://site.test/img/1.jpg";
    const std::string second = "https://site.test/img/2.jpg";
    // Both requests are handed the same HTTP/1.1 connection while the first answer is
    // still coming in.
    Play slow = answer("first image");
    slow.localPort = 50000;
    slow.bodyAfter = milliseconds(100);
    Play crossing = answer("never sent");
    crossing.localPort = 50000;
    loop.fake->plays[first] = {slow};
    loop.fake->plays[second] = {crossing, answer("second image")};
    loop.get(first, false);
    loop.get(second, false);
    EXPECT_EQ(loop.outcome(second).body, "second image");
    EXPECT_EQ(loop.outcome(first).body, "first image");
    auto runs = loop.fake->startedFor(second);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_FALSE(runs[0].newConnection);
    EXPECT_TRUE(runs[1].newConnection);  // a new connection, kept for others after it
    EXPECT_FALSE(runs[1].fresh);
  }
  EXPECT_EQ(held, 1u);
}

TEST(ClientLoop, StallAndTrickleEndTheAttemptWithTheirCause) {
  struct Case {
    const char* name;
    Play play;
    const char* cause;
  };
  Play silent;
  silent.statusLine.clear();
  silent.ends = false;
  Play trickle;
  trickle.trickle = milliseconds(100);  // 10 bytes a second
  for (const Case& c : {Case{"silent", silent, "stalled: no data received for"},
                        Case{"trickle", trickle, "stalled: under 64 bytes/s for"}}) {
    SCOPED_TRACE(c.name);
    // Retried: the second attempt answers.
    {
      Loop loop;
      const std::string url = pageUrl(3);
      loop.fake->plays[url] = {c.play, answer("page three")};
      loop.get(url);
      EXPECT_EQ(loop.outcome(url).body, "page three");
      EXPECT_EQ(loop.fake->startedFor(url).size(), 2u);
    }
    // With no attempt left, the cause is the request's error.
    ClientOptions o = quickOptions();
    o.maxAttempts = 1;
    Loop loop(o);
    const std::string url = pageUrl(4);
    loop.fake->plays[url] = {c.play};
    loop.get(url);
    const GetOutcome& got = loop.outcome(url);
    ASSERT_TRUE(got.err);
    EXPECT_NE(got.err.message().find(c.cause), std::string::npos) << got.err.message();
  }
}

// Eight page views timed, so that a slow one is asked for again.
void warmUp(Loop& loop) {
  for (int n = 100; n < 108; ++n) {
    loop.get(pageUrl(n));
    ASSERT_EQ(loop.outcome(pageUrl(n)).status, 200);
  }
}

TEST(ClientLoop, SlowPageViewIsAskedAgainAndTheTwinsAnswerIsTheOneHeard) {
  Loop loop;
  warmUp(loop);
  const std::string url = pageUrl(5);
  // The first request waits on a lost segment; the second answers at once.
  loop.fake->plays[url] = {answer("original", milliseconds(1500)), answer("twin")};
  loop.get(url);
  EXPECT_EQ(loop.outcome(url).body, "twin");
  auto runs = loop.fake->startedFor(url);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_FALSE(runs[0].isHedge);
  EXPECT_TRUE(runs[1].isHedge);
  EXPECT_TRUE(runs[1].http1Only);  // not behind the same lost segment
  EXPECT_TRUE(runs[1].fresh);
  // The first request runs on unheard, keeping its connection for the next page views.
  EXPECT_EQ(loop.fake->running(), 1u);
  loop.drain();
  EXPECT_EQ(loop.answers[url], 1);
}

TEST(ClientLoop, SlowPageViewWhoseOriginalAnswersFirstIsHeardOnce) {
  ClientOptions o = quickOptions();
  o.stallTimeout = std::chrono::seconds(5);  // the first answer is slow, not stalled
  Loop loop(o);
  warmUp(loop);
  const std::string url = pageUrl(6);
  // Asked again after about 50 ms; the first answer comes well after that, and well
  // before the twin's.
  loop.fake->plays[url] = {answer("original", milliseconds(400)),
                           answer("twin", milliseconds(2000))};
  loop.get(url);
  EXPECT_EQ(loop.outcome(url).body, "original");
  ASSERT_EQ(loop.fake->startedFor(url).size(), 2u);
  EXPECT_TRUE(loop.fake->startedFor(url)[1].isHedge);
  loop.drain();
  EXPECT_EQ(loop.answers[url], 1);
  EXPECT_EQ(loop.outcomes[url].body, "original");
}

// Each of `urls` answered over HTTP/2.
void multiplexed(Loop& loop, const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    Play p;
    p.statusLine = "HTTP/2 200";
    loop.fake->plays[url] = {p};
  }
}

TEST(ClientLoop, PageViewsGoApartOnALossyHost) {
  const std::vector<std::string> urls = {pageUrl(7), pageUrl(8), "https://site.test/img/8.jpg"};
  Loop loop;
  multiplexed(loop, urls);
  loop.fake->lossyHosts.insert(kHost);
  loop.get(pageUrl(7));
  loop.outcome(pageUrl(7));
  loop.get(pageUrl(8));
  loop.get("https://site.test/img/8.jpg", false);
  loop.outcome(pageUrl(8));
  loop.outcome("https://site.test/img/8.jpg");
  // The loss is learned from the first page view's end: the next one goes apart, on
  // HTTP/1.1 alone; the images stay as they were.
  EXPECT_FALSE(loop.fake->startedFor(pageUrl(7)).at(0).http1Only);
  EXPECT_TRUE(loop.fake->startedFor(pageUrl(8)).at(0).http1Only);
  EXPECT_FALSE(loop.fake->startedFor("https://site.test/img/8.jpg").at(0).http1Only);

  Loop clean;  // a host without loss keeps its page views multiplexed
  multiplexed(clean, urls);
  clean.get(pageUrl(7));
  clean.outcome(pageUrl(7));
  clean.get(pageUrl(8));
  clean.outcome(pageUrl(8));
  EXPECT_FALSE(clean.fake->startedFor(pageUrl(8)).at(0).http1Only);
}

// Only while no answer has said what the host speaks does a request wait for a
// connection being opened, to multiplex on it: libcurl 8 would otherwise hold each page
// view behind the image's new connection on a host that closes every connection.
TEST(ClientLoop, RequestsWaitToMultiplexOnlyUntilTheHostsProtocolIsKnown) {
  for (const char* statusLine : {"HTTP/1.1 200 OK", "HTTP/2 200"}) {
    SCOPED_TRACE(statusLine);
    Loop loop;
    const std::string image = "https://site.test/img/2.jpg";
    Play answered;
    answered.statusLine = statusLine;
    // A reset before any answer says nothing: its retry still waits.
    loop.fake->plays[pageUrl(1)] = {reset(), answered};
    loop.fake->plays[pageUrl(2)] = {answered};
    loop.fake->plays[image] = {answered};
    loop.get(pageUrl(1));
    loop.outcome(pageUrl(1));
    loop.get(pageUrl(2));
    loop.get(image, false);
    loop.outcome(pageUrl(2));
    loop.outcome(image);
    auto first = loop.fake->startedFor(pageUrl(1));
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].pipeWait);
    EXPECT_TRUE(first[1].pipeWait);
    EXPECT_FALSE(loop.fake->startedFor(pageUrl(2)).at(0).pipeWait);
    EXPECT_FALSE(loop.fake->startedFor(image).at(0).pipeWait);
  }
}

// Where each of the latest three page views came on a connection opened for it, the next
// page view's connection is opened ahead as each page view goes out, to the address the
// latest one was answered from, while fewer transfers are in flight than the host's
// connections.
TEST(ClientLoop, NextPageViewsConnectionIsOpenedAheadOnlyWhereTheHostClosesEveryConnection) {
  struct Case {
    const char* name;
    long connects;      // of each page view's attempt
    int hangingImages;  // images in flight, never answered, before page views 4 and 5
    bool ahead;
  };
  for (const Case& c : {Case{"closing host", 1, 0, true}, Case{"kept connections", 0, 0, false},
                        Case{"as many in flight as connections", 1, 2, false}}) {
    SCOPED_TRACE(c.name);
    ClientOptions o = quickOptions();
    o.maxConnectionsPerHost = 3;
    Loop loop(o);
    for (int n = 1; n <= 5; ++n) {
      Play view;
      view.facts.connects = c.connects;
      view.facts.primaryIp = "127.0.0." + std::to_string(n);
      view.facts.primaryPort = 443;
      loop.fake->plays[pageUrl(n)] = {view};
    }
    for (int n = 1; n <= 3; ++n) {
      loop.get(pageUrl(n));
      loop.outcome(pageUrl(n));
    }
    EXPECT_TRUE(loop.fake->ahead.empty());  // three samples first
    for (int i = 0; i < c.hangingImages; ++i) {
      const std::string image = "https://site.test/img/" + std::to_string(i) + ".jpg";
      Play hang;
      hang.statusLine.clear();
      hang.ends = false;
      loop.fake->plays[image] = {hang};
      loop.get(image, false);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    loop.client->runUntil([&] {
      return loop.fake->running() >= static_cast<std::size_t>(c.hangingImages) ||
             std::chrono::steady_clock::now() > until;
    });
    for (int n = 4; n <= 5; ++n) {
      loop.get(pageUrl(n));
      loop.outcome(pageUrl(n));
    }
    if (!c.ahead) {
      EXPECT_TRUE(loop.fake->ahead.empty());
      continue;
    }
    ASSERT_EQ(loop.fake->ahead.size(), 2u);
    EXPECT_EQ(loop.fake->ahead[0].hostKey, kHost);
    EXPECT_EQ(loop.fake->ahead[0].ip, "127.0.0.3");
    EXPECT_EQ(loop.fake->ahead[1].ip, "127.0.0.4");
    EXPECT_EQ(loop.fake->ahead[1].port, 443);
  }
}

// An answer that asks the run to slow down costs no attempt: the request waits out the
// site's pause and is asked again, until the run's bound on throttling is spent.
TEST(ClientLoop, ThrottledRequestWaitsWithoutSpendingAnAttempt) {
  ClientOptions o = quickOptions();
  o.maxAttempts = 2;  // the reset after the refusals takes the second
  std::vector<std::string> warnings;
  o.onThrottle = [&](const std::string& w) { warnings.push_back(w); };
  Loop loop(o);
  const std::string url = pageUrl(9);
  loop.fake->plays[url] = {refused("HTTP/1.1 429 Too Many Requests", "0"),
                           refused("HTTP/1.1 503 Service Unavailable", "0"), reset(),
                           answer("page nine")};
  loop.get(url);
  const GetOutcome& got = loop.outcome(url);
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.body, "page nine");
  EXPECT_EQ(loop.fake->startedFor(url).size(), 4u);
  EXPECT_EQ(warnings.size(), 1u);  // one line when the throttling starts, not per answer

  ClientOptions bounded = quickOptions();
  bounded.throttleBound = milliseconds(100);
  Loop gives_up(bounded);
  gives_up.fake->plays[url] = {refused("HTTP/1.1 429 Too Many Requests", "1")};
  gives_up.get(url);
  const GetOutcome& failed = gives_up.outcome(url);
  ASSERT_TRUE(failed.err);
  EXPECT_NE(failed.err.message().find("longer than a run waits while throttled"), std::string::npos)
      << failed.err.message();
  EXPECT_EQ(gives_up.fake->startedFor(url).size(), 1u);

  // A site that answers 503 for good: asked again after each pause (1, 2, 4 ... ms here),
  // far beyond the attempts, until the bound ends it.
  ClientOptions dead = quickOptions();
  dead.maxAttempts = 2;
  dead.throttleBound = milliseconds(100);
  Loop down(dead);
  Play unavailable;
  unavailable.statusLine = "HTTP/1.1 503 Service Unavailable";
  unavailable.body = "down";
  down.fake->plays[url] = std::deque<Play>(50, unavailable);
  down.get(url);
  const GetOutcome& lost = down.outcome(url);
  ASSERT_TRUE(lost.err);
  EXPECT_NE(lost.err.message().find("503 Service Unavailable: the site kept throttling for "),
            std::string::npos)
      << lost.err.message();
  const std::size_t asked = down.fake->startedFor(url).size();
  EXPECT_GT(asked, 4u);   // pauses of 1, 2, 4, 8, 16, 32 ms fit in the bound
  EXPECT_LT(asked, 12u);  // and they double: not asked in a loop
}

// A connection that could not be set up in time fails the request at the second such
// attempt, attempts left or not: a silent server is not waited for five times over.
TEST(ClientLoop, SecondSetupTimeoutFailsTheRequest) {
  Loop loop;  // five attempts
  const std::string url = pageUrl(10);
  Play silent;
  silent.sends = false;
  silent.statusLine.clear();
  silent.code = CURLE_OPERATION_TIMEDOUT;
  loop.fake->plays[url] = {silent, silent, answer("never asked for")};
  loop.get(url);
  const GetOutcome& got = loop.outcome(url);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(loop.fake->startedFor(url).size(), 2u);
  EXPECT_NE(got.err.message().find("timeout"), std::string::npos) << got.err.message();
}

// Each hop is a request of its own, with the previous address as its Referer (none from
// https to http); the tenth redirect answer ends the GET.
TEST(ClientLoop, RedirectsAreFollowedHopByHopUpToTheBound) {
  auto moved = [](const std::string& to) {
    Play p;
    p.statusLine = "HTTP/1.1 302 Found";
    p.headers = {"Location: " + to};
    p.body.clear();
    return p;
  };
  {
    ClientOptions o = quickOptions();
    o.maxAttempts = 1;  // a hop is no attempt
    Loop loop(o);
    const std::string first = "https://site.test/img/1.jpg";
    loop.fake->plays[first] = {moved("/moved/1.jpg")};
    loop.fake->plays["https://site.test/moved/1.jpg"] = {moved("http://plain.test/1.jpg")};
    loop.fake->plays["http://plain.test/1.jpg"] = {answer("at last")};
    loop.get(first, false);
    const GetOutcome& got = loop.outcome(first);
    EXPECT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.body, "at last");
    ASSERT_EQ(loop.fake->started.size(), 3u);
    EXPECT_EQ(loop.fake->started[0].ask.referer, "");
    EXPECT_EQ(loop.fake->started[1].url, "https://site.test/moved/1.jpg");
    EXPECT_EQ(loop.fake->started[1].ask.referer, first);
    EXPECT_EQ(loop.fake->started[2].url, "http://plain.test/1.jpg");
    EXPECT_EQ(loop.fake->started[2].ask.referer, "");  // not from https to http
    EXPECT_EQ(loop.fake->started[2].ask.hostKey, "http://plain.test:80");
  }
  Loop loop;
  const std::string url = pageUrl(20);
  loop.fake->plays[url] = {moved(url)};
  for (int i = 0; i < 12; ++i) loop.fake->plays[url].push_back(moved(url));
  loop.get(url);
  const GetOutcome& got = loop.outcome(url);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.message(), "Get " + url + ": stopped after 10 redirects");
  EXPECT_EQ(loop.fake->startedFor(url).size(), 10u);
}

// A page image's body goes into its file; a retry starts the file afresh, so what an
// attempt cut short left is never followed by the next attempt's bytes.
TEST(ClientLoop, PageFileHoldsTheLastAttemptsBodyOnly) {
  testfiles::TempDir dir;
  const std::string file = (dir.path / "000000.jpg").string();
  testfiles::writeFile(file, "");
  const std::string url = "https://site.test/img/0.jpg";
  const std::string jpeg = testfiles::tinyJpeg("page 0");
  Loop loop;
  Play cut = answer(jpeg.substr(0, 20));
  cut.headers = {"Content-Length: " + std::to_string(jpeg.size())};
  cut.code = CURLE_PARTIAL_FILE;
  cut.facts.contentLength = static_cast<std::int64_t>(jpeg.size());
  loop.fake->plays[url] = {cut, answer(jpeg)};
  GetRequest req;
  req.url = url;
  req.filePath = file;
  req.onDone = [&loop, url](GetOutcome&& o) { loop.outcomes[url] = std::move(o); };
  loop.client->add(std::move(req));
  const GetOutcome& got = loop.outcome(url);
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body.empty());  // streamed, not kept
  EXPECT_EQ(got.bodyBytes, jpeg.size());
  EXPECT_EQ(got.sha256.size(), 64u);
  EXPECT_EQ(testfiles::readFile(file), jpeg);
  EXPECT_EQ(loop.fake->startedFor(url).size(), 2u);
}

// Abandoned transfers end at once, whatever they were doing (running, waiting for a
// retry, queued behind their host's cap), and tell nobody.
TEST(ClientLoop, AbandonEndsEveryTransferSilently) {
  testfiles::TempDir dir;
  const std::string file = (dir.path / "000001.jpg").string();
  testfiles::writeFile(file, "");
  ClientOptions o = quickOptions();
  o.backoffBase = std::chrono::seconds(30);
  o.maxTransfersPerHost = 1;
  Loop loop(o);
  Play hangs = answer(testfiles::tinyJpeg("page 1").substr(0, 12));
  hangs.ends = false;
  const std::string running = "https://site.test/img/1.jpg";
  const std::string retrying = "https://site.test/img/2.jpg";
  const std::string queued = "https://site.test/img/3.jpg";
  loop.fake->plays[running] = {hangs};
  loop.fake->plays[retrying] = {reset()};
  loop.fake->plays[queued] = {hangs};
  // The reset goes first and waits for its retry, which frees the host's one slot for
  // the image that hangs; the last waits behind it.
  loop.get(retrying, false);
  GetRequest req;
  req.url = running;
  req.filePath = file;
  req.onDone = [&loop](GetOutcome&&) { ++loop.answers["file"]; };
  loop.client->add(std::move(req));
  loop.get(queued, false);
  loop.client->runUntil([&] { return loop.clock.elapsed() > milliseconds(100); });
  ASSERT_EQ(loop.fake->running(), 1u);
  ASSERT_EQ(loop.fake->startedFor(queued).size(), 0u);
  loop.client->abandon();
  EXPECT_EQ(loop.fake->running(), 0u);
  EXPECT_FALSE(loop.client->round());  // nothing left, nothing due
  loop.drain();
  EXPECT_TRUE(loop.answers.empty());
  EXPECT_TRUE(loop.outcomes.empty());
  EXPECT_EQ(loop.fake->startedFor(retrying).size(), 1u);
  EXPECT_EQ(loop.fake->startedFor(queued).size(), 0u);
  EXPECT_EQ(testfiles::readFile(file).size(), 12u);  // what arrived stays in the file
}

}  // namespace
}  // namespace vellix
