/*
 * Checks how ViewHedge turns timed page views into a delay before asking again, and how many
 * repeats it allows. Both tests feed durations through timed(), then read after() or alternate
 * mayHedge() with hedged(). The expected delays equal the larger of median plus 50 ms and twice
 * the median.
 */
#include "net/hedge.h"

#include <gtest/gtest.h>

#include <vector>

namespace vellix {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

ViewHedge timed(const std::vector<ms>& took) {
  ViewHedge h;
  for (ms d : took) h.took(d);
  return h;
}

TEST(ViewHedge, AsksAgainOnceAPageViewTakesFarLongerThanTheOthers) {
  struct Case {
    const char* name;
    std::vector<ms> took;
    std::optional<ms> after;
  };
  const std::vector<ms> steady(8, 40ms);
  std::vector<ms> lossy = steady;  // three page views that waited for a resend
  lossy.insert(lossy.end(), {260ms, 41ms, 270ms, 39ms, 300ms});
  std::vector<ms> slowed(16, 40ms);  // the server slowed down for good
  // Over all 25 timings the median would still be 40 ms; 1000 ms needs the oldest dropped.
  slowed.insert(slowed.end(), 9, 500ms);
  const Case cases[] = {
      {"too few page views timed", std::vector<ms>(7, 40ms), std::nullopt},
      {"40 ms a page view: the margin above the median", steady, 90ms},
      {"a fast line: the margin", std::vector<ms>(8, 2ms), 52ms},
      {"a slow server: twice its own median", std::vector<ms>(8, 400ms), 800ms},
      {"the median is not moved by the resends", lossy, 90ms},
      {"only the newest page views count", slowed, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewHedge h = timed(c.took);
    std::optional<ViewHedge::Clock::duration> got = h.after();
    // Fatal, because *got below is undefined on an empty optional.
    ASSERT_EQ(got.has_value(), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(*got, *c.after);
    }
  }
}

TEST(ViewHedge, AsksTwiceForAtMostOnePageViewInFive) {
  ViewHedge h = timed(std::vector<ms>(8, 40ms));
  ASSERT_TRUE(h.mayHedge());
  h.hedged();
  h.hedged();
  EXPECT_FALSE(h.mayHedge()) << "8 page views timed: one, and one more per five";
  // Eight timings allow 1 + 8/5 = 2 repeats, both used; the tenth raises that to 3.
  h.took(40ms);
  h.took(40ms);
  EXPECT_TRUE(h.mayHedge()) << "10 timed: two";
  h.hedged();
  EXPECT_FALSE(h.mayHedge());
}

}  // namespace
}  // namespace vellix
