#include "net/hostqueue.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace vellix {
namespace {

using Kind = HostQueue::Kind;
const std::string kHost = "https://h:443";
const ImagePacer::Clock::time_point kNow{};

// Every id that may start now, in order.
std::vector<HostQueue::Id> drain(HostQueue& q, const std::string& host = kHost) {
  std::vector<HostQueue::Id> out;
  HostQueue::Id id;
  while (q.next(host, id)) out.push_back(id);
  return out;
}

// A run as the host's queue and pacer see it, on a clock of its own: images of 80 KB
// (4 KB, then 76 KB `rest` later) and page views that take `step` to their whole answer.
struct LinePlay {
  HostQueue q{{32, 8}};
  ImagePacer& p = q.pacer(kHost);
  ImagePacer::Clock::time_point at = kNow;
  HostQueue::Id id = 1;

  LinePlay(bool multiplexed, ImagePacer::Clock::duration rtt) {
    q.learnedProtocol(kHost, multiplexed, Kind::PageView);
    p.roundTrip(rtt);
  }
  void image(ImagePacer::Clock::duration rest, bool newConnection = false,
             std::size_t size = 80000) {
    p.started(id, at);
    p.received(id, 4000, at);
    at += rest;
    p.received(id, size - 4000, at);
    p.ended(id++, true, at);
    q.imageConnection(kHost, newConnection);
  }
  void view(ImagePacer::Clock::duration step, bool delivered = true) {
    q.push(kHost, id, Kind::PageView);
    HostQueue::Id out = 0;
    ASSERT_TRUE(q.next(kHost, out, at));
    at += step;
    q.ended(kHost, out, Kind::PageView, delivered ? 200 : 0, delivered, at);
    ++id;
  }
  double receiveWindow() const { return static_cast<double>(q.receiveWindow(kHost).value_or(0)); }
};

TEST(HostQueue, PageViewsGoAheadOfImagesInArrivalOrder) {
  HostQueue q({32, 8});
  q.learnedProtocol(kHost, true);
  q.push(kHost, 1, Kind::Image);
  q.push(kHost, 2, Kind::Image);
  q.push(kHost, 3, Kind::PageView);
  q.push(kHost, 4, Kind::PageView);
  EXPECT_EQ(drain(q), (std::vector<HostQueue::Id>{3, 4, 1, 2}));
}

TEST(HostQueue, ARemovedTransferNeverStarts) {
  HostQueue q({32, 8});
  q.learnedProtocol(kHost, true);
  q.push(kHost, 1, Kind::PageView);
  q.push(kHost, 2, Kind::PageView);
  q.push(kHost, 3, Kind::Image);
  EXPECT_TRUE(q.remove(kHost, 2));
  EXPECT_FALSE(q.remove(kHost, 2)) << "no longer waiting";
  EXPECT_FALSE(q.remove("https://other:443", 1));
  EXPECT_EQ(drain(q), (std::vector<HostQueue::Id>{1, 3}));
  EXPECT_FALSE(q.remove(kHost, 1)) << "already given out";
}

TEST(HostQueue, HttpOneHostGetsNoMoreTransfersThanConnections) {
  struct Case {
    const char* name;
    bool known;
    bool multiplexed;
    int images;     // queued images
    int pageViews;  // queued after them
    int imagesStarted;
    int pageViewsStarted;
  };
  const Case cases[] = {
      {"HTTP/2: the transfer limit only", true, true, 40, 1, 32, 0},
      {"HTTP/1.1: images leave one connection", true, false, 40, 0, 7, 0},
      {"HTTP/1.1: a page view takes the free one", true, false, 40, 3, 7, 1},
      {"not yet heard from: as HTTP/1.1", false, false, 40, 1, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostQueue q({32, 8});
    if (c.known) q.learnedProtocol(kHost, c.multiplexed);
    HostQueue::Id id = 1;
    for (int i = 0; i < c.images; ++i) q.push(kHost, id++, Kind::Image);
    std::vector<HostQueue::Id> started = drain(q);  // images first: nothing else waits
    for (int i = 0; i < c.pageViews; ++i) q.push(kHost, 1000 + i, Kind::PageView);
    std::vector<HostQueue::Id> views = drain(q);
    EXPECT_EQ(static_cast<int>(started.size()), c.imagesStarted);
    EXPECT_EQ(static_cast<int>(views.size()), c.pageViewsStarted);
  }
}

TEST(HostQueue, PageViewsGoApartOnAMultiplexedHostThatLosesPackets) {
  // What the host's connections said, in order: an answer of a kind and protocol, or a
  // loss (kind absent).
  struct Event {
    std::optional<Kind> answer;
    bool multiplexed = false;
  };
  const Event loss{};
  const Event viewH2{Kind::PageView, true}, viewH1{Kind::PageView, false};
  const Event imageH1{Kind::Image, false};
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool apart;         // page views on a connection of their own
    int imagesStarted;  // of 40 queued: HTTP/2 lets 32 go, HTTP/1.1 seven
  };
  const Case cases[] = {
      {"not yet heard from", {}, false, 7},
      {"HTTP/2, no loss: one connection for all", {viewH2}, false, 32},
      {"HTTP/2, then a loss", {viewH2, loss}, true, 32},
      {"a loss before the protocol is known", {loss, viewH2}, true, 32},
      {"apart: the page views' own HTTP/1.1 answers change nothing",
       {viewH2, loss, viewH1, viewH1}, true, 32},
      {"together: an HTTP/1.1 page view answer means an HTTP/1.1 host",
       {viewH2, viewH1}, false, 7},
      {"an image answered over HTTP/1.1 rode a connection of another kind: the host still "
       "multiplexes",
       {viewH2, loss, imageH1}, true, 32},
      {"an image's HTTP/1.1 answer is the first word: an HTTP/1.1 host", {imageH1}, false, 7},
      {"an HTTP/1.1 host that loses packets: its connections are apart anyway",
       {viewH1, loss}, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostQueue q({32, 8});
    for (const Event& e : c.events) {
      if (e.answer) {
        q.learnedProtocol(kHost, e.multiplexed, *e.answer);
      } else {
        q.sawLoss(kHost);
      }
    }
    EXPECT_EQ(q.chainApart(kHost), c.apart);
    EXPECT_FALSE(q.chainApart("https://other:443"));
    for (HostQueue::Id i = 1; i <= 40; ++i) q.push(kHost, i, Kind::Image);
    EXPECT_EQ(static_cast<int>(drain(q).size()), c.imagesStarted);
  }
}

TEST(HostQueue, PageViewsGoApartOnlyWhereTheLineIsMeasuredSlowerThanTheImages) {
  using namespace std::chrono_literals;
  using std::chrono::microseconds;
  // Turns of a run: each delivers `images` 80 KB images whose bytes after the first
  // piece take `perImage` (4 KB then 76 KB; 76 KB in 60.8 ms is 10 Mbit/s) and, once
  // the images are in, `views` page views on the images' connection, each taking `step`
  // from being given out to its whole answer.
  struct Turn {
    microseconds perImage;
    int images;
    microseconds step;
    int views;
  };
  struct Case {
    const char* name;
    bool multiplexed;
    microseconds rtt;  // the shortest round trip seen
    std::vector<Turn> turns;
    bool apart;
    // The receive windows held (HostQueue::receiveWindow): where the page views go
    // apart, and over HTTP/1.1 where they would.
    std::optional<bool> limited = std::nullopt;
    bool freshConnections = false;  // each image on a connection of its own
  };
  const Case cases[] = {
      // A slow line: an image is 1.6 windows and 64 ms on the line; the views wait.
      {"10 Mbit/s, 40 ms: views step 91 ms", true, 40ms, {{60800us, 10, 91ms, 5}}, true},
      {"2 Mbit/s, 40 ms: views step 250 ms", true, 40ms, {{304ms, 10, 250ms, 5}}, true},
      {"10 Mbit/s, 40 ms, every answer on a fresh connection in slow start", true, 40ms,
       {{90ms, 10, 140ms, 5}}, true, false, true},
      {"10 Mbit/s, but the views do not wait behind the images (52 ms)", true, 40ms,
       {{60800us, 10, 52ms, 5}}, false},
      {"10 Mbit/s: too few images yet to tell from slow start", true, 40ms,
       {{60800us, 9, 91ms, 9}}, false},
      {"10 Mbit/s: too few page views yet", true, 40ms, {{60800us, 10, 91ms, 4}}, false},
      {"10 Mbit/s: the median view step counts, not one slow view", true, 40ms,
       {{60800us, 10, 45ms, 4}, {60800us, 0, 900ms, 1}}, false},
      {"10 Mbit/s over HTTP/1.1: its connections are apart anyway, the line as slow", false,
       40ms, {{60800us, 10, 91ms, 5}}, false, true},
      // A fast line: an image is 0.16 windows.
      {"100 Mbit/s, 40 ms", true, 40ms, {{6080us, 10, 45ms, 5}}, false},
      {"20 Mbit/s, 20 ms: an image is 1.6 windows, but only 32 ms on the line", true, 20ms,
       {{30400us, 10, 45ms, 5}}, false},
      {"slow start, then the line's own rate", true, 40ms,
       {{60800us, 10, 45ms, 5}, {6080us, 10, 45ms, 5}}, false},
      // Loopback: a round trip of microseconds makes every image many windows.
      {"loopback", true, 50us, {{400us, 10, 2ms, 5}}, false},
      {"loopback, loaded: 5 MB/s and views of 30 ms", true, 200us, {{15200us, 10, 30ms, 5}},
       false},
      {"loopback, a server that trickles its images and answers the views at once", true,
       100us, {{950ms, 10, 1ms, 5}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinePlay play(c.multiplexed, c.rtt);
    for (const Turn& t : c.turns) {
      for (int i = 0; i < t.images; ++i) play.image(t.perImage, c.freshConnections);
      for (int i = 0; i < t.views; ++i) play.view(t.step);
    }
    EXPECT_EQ(play.q.chainApart(kHost), c.apart) << play.p.window().value_or(0);
    EXPECT_EQ(play.q.receiveWindow(kHost).has_value(), c.limited.value_or(c.apart));
  }
}

TEST(HostQueue, PageViewsApartForASlowLineStaySo) {
  using namespace std::chrono_literals;
  // 10 Mbit/s, 40 ms: ten images of 80 KB, then five page views of 91 ms.
  LinePlay play(true, 40ms);
  HostQueue& q = play.q;
  for (int i = 0; i < 10; ++i) play.image(60800us);
  for (int i = 0; i < 4; ++i) play.view(91ms);
  play.view(91ms, false);
  EXPECT_FALSE(q.chainApart(kHost)) << "a view that failed measures nothing";
  EXPECT_FALSE(q.receiveWindow(kHost));
  play.view(91ms);
  EXPECT_TRUE(q.chainApart(kHost));
  // 76 KB in 60.8 ms over a 40 ms round trip is a window of 50 KB.
  EXPECT_NEAR(play.receiveWindow(), 50000, 1000);
  // Images slowed by the window itself do not narrow it; a shorter round trip, once the
  // line's queue is gone, does.
  for (int i = 0; i < 10; ++i) play.image(200ms);
  play.view(91ms);
  EXPECT_NEAR(play.receiveWindow(), 50000, 1000);
  play.p.roundTrip(32ms);
  play.view(91ms);
  EXPECT_NEAR(play.receiveWindow(), 40000, 1000);
  // The views' own HTTP/1.1 answers, and a faster line later, change nothing, but the
  // window grows with the line: 100 Mbit/s would want 400 KB, more than a socket may
  // ask for.
  q.learnedProtocol(kHost, false, Kind::PageView);
  for (int i = 0; i < 10; ++i) play.image(6080us);
  for (int i = 0; i < 5; ++i) play.view(41ms);
  EXPECT_TRUE(q.chainApart(kHost));
  EXPECT_EQ(q.receiveWindow(kHost), std::optional<std::size_t>(HostQueue::kMaxReceiveWindow));
}

TEST(HostQueue, ALineThatNeedsMoreThanASocketMayHoldIsNotHeld) {
  using namespace std::chrono_literals;
  // 10 Mbit/s 200 ms away: a window of 250 KB; images of 1 MB, 0.8 s on the line each,
  // and page views that wait behind them.
  LinePlay play(true, 200ms);
  for (int i = 0; i < 10; ++i) play.image(796800us, false, 1000000);
  for (int i = 0; i < 5; ++i) play.view(800ms);
  EXPECT_TRUE(play.q.chainApart(kHost));
  EXPECT_FALSE(play.q.receiveWindow(kHost));
}

TEST(HostQueue, AReceiveWindowIsNeverUnder32KiB) {
  using namespace std::chrono_literals;
  // 2 Mbit/s over a 4 ms round trip: 80 KB images are 80 windows of 1 KB, 304 ms each,
  // on one HTTP/1.1 connection kept open after the first.
  LinePlay play(false, 4ms);
  for (int i = 0; i < 10; ++i) play.image(304ms, i == 0);
  for (int i = 0; i < 5; ++i) play.view(200ms);
  EXPECT_EQ(play.q.receiveWindow(kHost), std::optional<std::size_t>(HostQueue::kMinReceiveWindow));
}

TEST(HostQueue, AnEndedTransferMakesRoomForTheNext) {
  HostQueue q({32, 8});
  q.learnedProtocol(kHost, false);
  for (HostQueue::Id i = 1; i <= 10; ++i) q.push(kHost, i, Kind::Image);
  EXPECT_EQ(drain(q).size(), 7u);
  q.ended(kHost, 1, Kind::Image, 200, true, kNow);
  EXPECT_EQ(drain(q), (std::vector<HostQueue::Id>{8}));
  EXPECT_TRUE(drain(q).empty()) << "seven in flight again";
}

TEST(HostQueue, ThrottlingHalvesTheLimitAndImagesGrowItBack) {
  HostQueue q({32, 8});
  q.learnedProtocol(kHost, true);
  struct Step {
    Kind kind;
    long status;
    bool delivered;
    int limit;
  };
  const Step steps[] = {
      {Kind::Image, 429, false, 16}, {Kind::Image, 503, false, 8},
      {Kind::PageView, 503, false, 4}, {Kind::PageView, 200, true, 4},  // page views: no growth
      {Kind::Image, 200, true, 5},   {Kind::Image, 500, false, 5},
      {Kind::Image, 429, false, 2},  {Kind::Image, 429, false, 1},
      {Kind::Image, 429, false, 1},  {Kind::Image, 200, true, 2},
  };
  for (const Step& s : steps) {
    q.push(kHost, 1, s.kind);
    HostQueue::Id id;
    ASSERT_TRUE(q.next(kHost, id));
    q.ended(kHost, id, s.kind, s.status, s.delivered, kNow);
    EXPECT_EQ(q.limit(kHost), s.limit) << s.status;
  }
  for (int i = 0; i < 100; ++i) {
    q.push(kHost, 1, Kind::Image);
    HostQueue::Id id;
    ASSERT_TRUE(q.next(kHost, id));
    q.ended(kHost, id, Kind::Image, 200, true, kNow);
  }
  EXPECT_EQ(q.limit(kHost), 32) << "grows back to the configured limit, not beyond";
}

TEST(HostQueue, ThrottledLimitBoundsWhatStarts) {
  HostQueue q({32, 8});
  q.learnedProtocol(kHost, true);
  q.push(kHost, 1, Kind::Image);
  HostQueue::Id id;
  ASSERT_TRUE(q.next(kHost, id));
  q.ended(kHost, id, Kind::Image, 429, false, kNow);
  for (HostQueue::Id i = 1; i <= 40; ++i) q.push(kHost, i, Kind::Image);
  EXPECT_EQ(drain(q).size(), 16u);
}

TEST(HostQueue, AThrottledKindGoesOneAtATimeAfterItsPause) {
  using namespace std::chrono_literals;
  HostQueue q({32, 8});
  q.learnedProtocol(kHost, true);
  for (HostQueue::Id i = 1; i <= 4; ++i) q.push(kHost, i, Kind::Image);
  HostQueue::Id id;
  std::vector<HostQueue::Id> out;
  while (q.next(kHost, id, kNow)) out.push_back(id);
  ASSERT_EQ(out.size(), 4u);
  // Images 3 and 1 were throttled, in that order; 2 and 4 are still out.
  for (HostQueue::Id throttled : {3, 1}) {
    q.ended(kHost, throttled, Kind::Image, 429, false, kNow);
    q.throttle(kHost, Kind::Image, kNow + 1s);
    q.requeue(kHost, throttled, Kind::Image);
  }
  q.push(kHost, 9, Kind::PageView);
  q.push(kHost, 5, Kind::Image);
  EXPECT_TRUE(q.throttled(kHost, Kind::Image));
  // The page views are not held; the images wait for the pause and for those out.
  ASSERT_TRUE(q.next(kHost, id, kNow + 2s));
  EXPECT_EQ(id, 9u);
  q.ended(kHost, id, Kind::PageView, 200, true, kNow + 2s);
  EXPECT_FALSE(q.next(kHost, id, kNow + 2s)) << "two images still out";
  q.ended(kHost, 2, Kind::Image, 429, false, kNow);
  q.ended(kHost, 4, Kind::Image, 429, false, kNow);
  EXPECT_FALSE(q.next(kHost, id, kNow + 999ms)) << "the pause is not over";
  ASSERT_EQ(q.releaseAt(kNow + 999ms), kNow + 1s) << "the loop wakes when it is";
  ASSERT_TRUE(q.next(kHost, id, kNow + 1s));
  EXPECT_EQ(id, 1u) << "the earliest page first";
  EXPECT_FALSE(q.next(kHost, id, kNow + 5s)) << "one at a time";
  q.ended(kHost, 1, Kind::Image, 200, true, kNow + 5s);
  q.unthrottle(kHost, Kind::Image);
  EXPECT_EQ(q.limit(kHost), 3) << "halved by each of the four throttle answers, one back";
  out.clear();
  while (q.next(kHost, id, kNow + 5s)) out.push_back(id);
  EXPECT_EQ(out, (std::vector<HostQueue::Id>{3, 5}));
}

TEST(HostQueue, AHostClosesConnectionsOnlyWhileEachOfTheLatestPageViewsOpenedOne) {
  struct Case {
    const char* name;
    std::vector<bool> opened;  // each page view, in turn: on a connection opened for it?
    bool closes;
  };
  for (const Case& c : std::vector<Case>{
           {"none yet", {}, false},
           {"two opened", {true, true}, false},
           {"three opened", {true, true, true}, true},
           {"one kept among them", {true, false, true}, false},
           {"kept, then three opened", {true, false, true, true, true}, true},
           {"opened, then one kept", {true, true, true, true, false}, false},
       }) {
    SCOPED_TRACE(c.name);
    HostQueue q({32, 8});
    for (bool o : c.opened) q.viewConnection(kHost, o);
    EXPECT_EQ(q.closesConnections(kHost), c.closes);
    EXPECT_FALSE(q.closesConnections("https://other:443"));
  }
}

TEST(HostQueue, HostsAreIndependent) {
  HostQueue q({2, 8});
  q.learnedProtocol("a", true);
  q.learnedProtocol("b", true);
  for (HostQueue::Id i = 1; i <= 3; ++i) q.push("a", i, Kind::Image);
  q.push("b", 9, Kind::Image);
  EXPECT_EQ(drain(q, "a").size(), 2u);
  EXPECT_EQ(drain(q, "b"), (std::vector<HostQueue::Id>{9}));
}

}  // namespace
}  // namespace vellix
