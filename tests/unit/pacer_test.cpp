#include "net/pacer.h"

#include <gtest/gtest.h>

#include <optional>

#include "net/hostqueue.h"

namespace vellix {
namespace {

using namespace std::chrono_literals;
using Clock = ImagePacer::Clock;
const Clock::time_point t0{};

// A pacer that has seen a 20 ms round trip and one image arrive: `first` bytes at t0,
// the `rest` of it `after` that.
ImagePacer seenOne(std::size_t first, std::size_t rest, Clock::duration after) {
  ImagePacer p;
  p.roundTrip(20ms);
  p.started(1, t0);
  p.received(1, first, t0);
  p.received(1, rest, t0 + after);
  p.ended(1, true, t0 + after);
  return p;
}

// One 400 KB image at 10 MB/s (after its first 16 KB piece): a window of 200 KB.
ImagePacer measured() {
  return seenOne(16000, 384000, 38400us);
}

TEST(ImagePacer, EstimatesTheWindowFromTheRunItself) {
  ImagePacer p = measured();
  ASSERT_TRUE(p.rate().has_value());
  EXPECT_NEAR(*p.rate(), 10e6, 1e3);
  ASSERT_TRUE(p.window().has_value());
  EXPECT_NEAR(*p.window(), 200000, 100);
  p.roundTrip(30ms);
  EXPECT_NEAR(*p.window(), 200000, 100) << "the shortest round trip counts";
  p.roundTrip(10ms);
  EXPECT_NEAR(*p.window(), 100000, 100);
}

TEST(ImagePacer, ImagesStartWhileOutstandingBytesStayBelowTheWindow) {
  struct Case {
    const char* name;
    std::int64_t size;      // announced, -1 for not yet
    std::int64_t received;  // of it
    bool mayStart;
  };
  // Window 200 KB, gain 2: room up to 400 KB outstanding.
  const Case cases[] = {
      {"one image just asked for, size unknown: the mean delivered, 400 KB", -1, 0, false},
      {"500 KB announced, nothing in yet", 500000, 0, false},
      {"500 KB, 110 KB in: 390 KB outstanding", 500000, 110000, true},
      {"500 KB, 90 KB in: 410 KB outstanding", 500000, 90000, false},
      {"80 KB image: room for more", 80000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePacer p = measured();
    p.started(2, t0 + 50ms);
    if (c.size >= 0) p.sized(2, c.size);
    if (c.received > 0) p.received(2, static_cast<std::size_t>(c.received), t0 + 50ms);
    EXPECT_EQ(p.mayStart(t0 + 50ms), c.mayStart) << p.outstanding(t0 + 50ms);
  }
}

TEST(ImagePacer, HoldsNothingBackWithoutAnEstimateOrWithNothingInFlight) {
  ImagePacer fresh;
  for (ImagePacer::Id i = 1; i <= 5; ++i) fresh.started(i, t0);
  EXPECT_TRUE(fresh.mayStart(t0)) << "no estimate yet";
  ImagePacer rttOnly;
  rttOnly.roundTrip(20ms);
  rttOnly.started(1, t0);
  EXPECT_TRUE(rttOnly.mayStart(t0)) << "no rate yet";
  ImagePacer p;
  p.roundTrip(20ms);
  p.started(1, t0);
  p.received(1, 1000, t0);
  p.received(1, 1000, t0 + 1s);  // 1 KB/s: a window of 20 bytes
  p.ended(1, true, t0 + 1s);
  p.started(2, t0 + 1s);
  p.sized(2, 10000000);
  EXPECT_FALSE(p.mayStart(t0 + 1s));
  p.ended(2, true, t0 + 2s);
  EXPECT_TRUE(p.mayStart(t0 + 2s)) << "one image always may be in flight";
}

TEST(ImagePacer, AnImageTheServerIsSlowToAnswerHoldsNoRoom) {
  struct Case {
    const char* name;
    std::chrono::milliseconds quietFor;  // since it was asked for, or since its last bytes
    bool bytesCame;
    bool mayStart;
  };
  // Window 200 KB, round trip 20 ms: idle after 80 ms.
  const Case cases[] = {
      {"asked 50 ms ago, no answer yet", 50ms, false, false},
      {"asked 81 ms ago, no answer yet", 81ms, false, true},
      {"bytes 50 ms ago", 50ms, true, false},
      {"bytes 81 ms ago", 81ms, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePacer p = measured();
    const Clock::time_point asked = t0 + 1s;
    p.started(2, asked);
    p.sized(2, 500000);
    Clock::time_point last = asked;
    if (c.bytesCame) {
      last = asked + 30ms;
      p.received(2, 16000, last);
    }
    EXPECT_EQ(p.mayStart(last + c.quietFor), c.mayStart) << p.outstanding(last + c.quietFor);
    // The loop is woken when that happens, as no byte may come to wake it.
    ASSERT_TRUE(p.nextIdle(last).has_value());
    EXPECT_EQ(*p.nextIdle(last), last + 80ms);
  }
}

TEST(ImagePacer, RateIsTheBestRecentSampleOfTheLine) {
  ImagePacer p;
  p.roundTrip(10ms);
  // Two images arriving side by side: each sample counts the bytes of both.
  p.started(1, t0);
  p.started(2, t0);
  p.received(1, 1000, t0);
  p.received(2, 1000, t0);
  p.received(1, 50000, t0 + 10ms);
  p.received(2, 50000, t0 + 10ms);
  p.ended(1, true, t0 + 10ms);
  EXPECT_NEAR(*p.rate(), 101000 / 0.010, 1e3);
  // A slow image later (the chain left the line idle) does not lower the estimate.
  p.started(3, t0 + 1s);
  p.received(3, 1000, t0 + 1s);
  p.received(3, 1000, t0 + 2s);
  p.ended(3, true, t0 + 2s);
  EXPECT_NEAR(*p.rate(), 101000 / 0.010, 1e3);
  // A failed image gives no sample and leaves the flight.
  p.ended(2, false, t0 + 3s);
  EXPECT_DOUBLE_EQ(p.outstanding(t0 + 3s), 0);
  // Samples older than the last ten are forgotten.
  for (ImagePacer::Id i = 10; i < 10 + ImagePacer::kRateSamples; ++i) {
    p.started(i, t0 + 4s);
    p.received(i, 1000, t0 + 4s);
    p.received(i, 1000, t0 + 5s);
    p.ended(i, true, t0 + 5s);
  }
  EXPECT_NEAR(*p.rate(), 1000, 1);
}

TEST(ImagePacer, WithRoomOnTheLineAnImageWaitsAQuarterRoundTripBehindThePageView) {
  struct Case {
    const char* name;
    bool pageViewsInFlight;
    std::chrono::microseconds sinceView;
    std::int64_t inFlight;  // announced bytes of one image in flight, -1 for none
    bool mayStart;
  };
  // A fast line: 400 KB in 3.84 ms after its first piece, 100 MB/s, a window of 2 MB.
  const Case cases[] = {
      {"right after the page view", true, 1ms, -1, false},
      {"just before a quarter of the round trip", true, 4999us, -1, false},
      {"a quarter of the round trip after it", true, 5ms, -1, true},
      {"no page view in flight: at once", false, 1ms, -1, true},
      {"a small image in flight: still room, still held", true, 1ms, 100000, false},
      {"no room for one more: the window alone decides", true, 1ms, 1800000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePacer p = seenOne(16000, 384000, 3840us);
    ASSERT_NEAR(*p.window(), 2e6, 1e3);
    const Clock::time_point sent = t0 + 1s;
    p.pageViewSent(sent);
    if (c.inFlight >= 0) {
      p.started(2, sent);
      p.sized(2, c.inFlight);
    }
    EXPECT_EQ(p.mayStart(sent + c.sinceView, c.pageViewsInFlight), c.mayStart);
    if (!c.mayStart) {
      ASSERT_TRUE(p.releaseAt(sent + c.sinceView, c.pageViewsInFlight).has_value());
      EXPECT_EQ(*p.releaseAt(sent + c.sinceView, c.pageViewsInFlight), sent + 5ms);
    }
  }
}

TEST(ImagePacer, HostQueuePacesImagesAndNeverPageViews) {
  const std::string host = "https://h:443";
  HostQueue q({32, 8});
  q.learnedProtocol(host, true);
  ImagePacer& p = q.pacer(host);
  for (HostQueue::Id i = 1; i <= 4; ++i) q.push(host, i, HostQueue::Kind::Image);
  HostQueue::Id id = 0;
  // No estimate: images start as the other rules allow.
  ASSERT_TRUE(q.next(host, id, t0));
  EXPECT_EQ(id, 1u);
  p.roundTrip(20ms);
  p.sized(1, 400000);
  p.received(1, 16000, t0);
  p.received(1, 384000, t0 + 38400us);
  q.ended(host, 1, HostQueue::Kind::Image, 200, true, t0 + 38400us);
  ASSERT_TRUE(q.next(host, id, t0 + 40ms));  // nothing in flight
  EXPECT_EQ(id, 2u);
  p.sized(2, 400000);
  EXPECT_FALSE(q.next(host, id, t0 + 41ms)) << "400 KB outstanding against a 200 KB window";
  q.push(host, 9, HostQueue::Kind::PageView);
  ASSERT_TRUE(q.next(host, id, t0 + 42ms)) << "page views never wait for the pacer";
  EXPECT_EQ(id, 9u);
  p.received(2, 300000, t0 + 60ms);
  ASSERT_TRUE(q.next(host, id, t0 + 60ms)) << "100 KB outstanding";
  EXPECT_EQ(id, 3u);
  // Throttling still halves the limit on top of the pacing.
  q.ended(host, 2, HostQueue::Kind::Image, 503, false, t0 + 70ms);
  EXPECT_EQ(q.limit(host), 16);
}

}  // namespace
TEST(ImagePacer, TheRateCountsFromAfterTheFirstBurst) {
  // Three TLS records read in one turn, the first of which had been arriving for 16 ms:
  // counting the other two would overstate the line by a third of an image.
  ImagePacer p;
  p.roundTrip(20ms);
  p.started(1, t0);
  p.received(1, 16000, t0);
  p.received(1, 16000, t0 + 50us);
  p.received(1, 16000, t0 + 100us);
  p.received(1, 352000, t0 + 35200us);
  p.ended(1, true, t0 + 35200us);
  ASSERT_TRUE(p.rate().has_value());
  EXPECT_NEAR(*p.rate(), 10e6, 1e4);

  // A whole image in one burst still tells the line is fast: a window, so that images
  // keep clear of the page views' answers.
  ImagePacer fast = seenOne(16000, 64000, 100us);
  ASSERT_TRUE(fast.window().has_value());
  EXPECT_NEAR(*fast.window(), 64000 / 1e-3 * 0.02, 1);
}

TEST(ImagePacer, OnASlowLineOneImageRidesBehindEachPageView) {
  // A window of 100 KB, images of 400 KB: a line slower than the images.
  struct Case {
    const char* name;
    std::chrono::microseconds sinceView;  // -1: no page view asked for
    int imagesInFlight;                   // 400 KB each, nothing of them in yet
    int startedSinceView;                 // images that started behind this view already
    bool mayStart;
  };
  const Case cases[] = {
      {"right behind a page view's request", 1500us, 1, 0, true},
      {"too soon after it: the view's answer goes first", 500us, 1, 0, false},
      {"too long after it", 3500us, 1, 0, false},
      {"no page view asked for", -1us, 1, 0, false},
      {"one image rode behind it already", 1500us, 1, 1, false},
      {"more than a window and an image in flight", 1500us, 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePacer p = seenOne(16000, 384000, 76800us);
    const Clock::time_point at = t0 + 1s;
    ImagePacer::Id id = 10;
    for (int i = 0; i < c.imagesInFlight; ++i) {
      p.started(id, at - 5ms);
      p.sized(id++, 400000);
    }
    if (c.sinceView >= 0us) p.pageViewSent(at - c.sinceView);
    for (int i = 0; i < c.startedSinceView; ++i) {
      p.started(id, at);
      p.sized(id++, 1);
      p.received(id - 1, 1, at);
    }
    EXPECT_EQ(p.mayStart(at, true), c.mayStart) << p.outstanding(at);
    // The loop is woken for it.
    if (c.sinceView == 500us) {
      EXPECT_EQ(p.rideAt(at), at + 500us);
    }
  }
  // Such a line too keeps up to two windows of image bytes outstanding.
  for (auto [left, mayStart] : {std::pair{150000, true}, std::pair{250000, false}}) {
    SCOPED_TRACE(left);
    ImagePacer p = seenOne(16000, 384000, 76800us);
    const Clock::time_point at = t0 + 1s;
    p.started(10, at - 5ms);
    p.sized(10, 400000);
    p.received(10, static_cast<std::size_t>(400000 - left), at);
    EXPECT_EQ(p.mayStart(at, false), mayStart);
  }
  // Images of 1.6 windows (250 KB, 400 KB, as at 100 Mbit/s): the window alone decides.
  ImagePacer p = seenOne(16000, 384000, 30720us);
  const Clock::time_point at = t0 + 1s;
  for (ImagePacer::Id id : {10, 11}) {
    p.started(id, at - 5ms);
    p.sized(id, 400000);
  }
  p.pageViewSent(at - 1500us);
  EXPECT_FALSE(p.mayStart(at, true)) << "800 KB outstanding against two windows of 250 KB";
  EXPECT_FALSE(p.rideAt(at).has_value());
}

TEST(QuietUntil, LeavesImageBytesWaitingOnlyWhileNoPageViewAnswerCanBeDue) {
  const auto minRtt = std::optional<ImagePacer::Clock::duration>(20ms);
  struct Case {
    const char* name;
    std::vector<ViewInFlight> views;
    std::optional<ImagePacer::Clock::time_point> until;
  };
  const Case cases[] = {
      {"no page view in flight: the whole spell", {}, t0 + kQuietSpell},
      {"asked for just now: its answer is a round trip away",
       {{true, false, t0, minRtt}},
       t0 + kQuietSpell},
      {"asked for 14 ms ago: the spell ends at three quarters of the round trip",
       {{true, false, t0 - 14ms, minRtt}},
       t0 + 1ms},
      {"asked for 15 ms ago: its answer may come now", {{true, false, t0 - 15ms, minRtt}}, {}},
      {"answer arriving", {{true, true, t0, minRtt}}, {}},
      {"request not sent yet", {{false, false, t0, minRtt}}, {}},
      {"round trip not known yet", {{true, false, t0, std::nullopt}}, {}},
      {"the earliest of two decides, and a too short spell is none",
       {{true, false, t0, minRtt}, {true, false, t0 - 14ms - 900us, minRtt}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quietUntil(t0, c.views), c.until);
  }
}

}  // namespace vellix
