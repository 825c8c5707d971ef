#include "net/stallrule.h"

#include <gtest/gtest.h>

#include "net/httpclient.h"
#include "net/retrypolicy.h"

namespace vellix {
namespace {

using namespace std::chrono_literals;
using Clock = ByteWindow::Clock;

// The trickle verdict over one whole 60 s window.
TEST(StallRule, Verdicts) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> bytes, hostBytes;
    std::optional<double> lineRate;
    Clock::duration sinceByte;
    const char* cause;
  };
  const double line = 10e6 / 8;  // 10 Mbit/s: 1250000 bytes a second
  const Case cases[] = {
      {"nothing for the whole window", 0, 0, line, 60s, "stalled: no data received for 60s"},
      {"not watched a whole window yet", std::nullopt, std::nullopt, std::nullopt, 5s, ""},
      // nginx's limit_rate 1: a byte a second.
      {"a byte a second, rate unknown", 60, 60, std::nullopt, 1s,
       "stalled: under 64 bytes/s for 60s"},
      {"just above the floor, rate unknown", 64 * 60, 64 * 60, std::nullopt, 1s, ""},
      {"a byte a second on an idle fast line", 60, 60, line,
       1s, "stalled: under 2048 bytes/s for 60s"},
      {"1 KB/s on an idle fast line", 60000, 60000, line, 1s,
       "stalled: under 2048 bytes/s for 60s"},
      {"3 KB/s on an idle fast line", 180000, 180000, line, 1s, ""},
      // Where the host's answers fill the line, a slow one waits its turn: only the floor.
      {"1 KB/s behind others that fill the line", 60000, 60000 + line * 60 / 2, line, 1s, ""},
      {"a byte a second behind others that fill it", 60, 60 + line * 60 / 2, line, 1s,
       "stalled: under 64 bytes/s for 60s"},
      // A slow line: the floor scales with it, never below 64 bytes/s.
      {"256 kbit/s line, 200 B/s each", 12000, 12000, 32000, 1s, ""},
      {"256 kbit/s line, a byte a second", 60, 60, 32000, 1s,
       "stalled: under 125 bytes/s for 60s"},
      {"32 kbit/s line shared by 32 transfers", 125 * 60, 4000 * 60, 4000, 1s, ""},
      {"a crawl of a line, 100 B/s for one", 6000, 6000, 100, 1s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallFacts f{60000ms, c.sinceByte, c.bytes, c.hostBytes, c.lineRate};
    EXPECT_EQ(stallCause(f), c.cause);
  }
}

TEST(StallRule, ShorterWindowAfterAStall) {
  EXPECT_EQ(stallWindow(60000ms, 0), 60000ms);
  EXPECT_EQ(stallWindow(60000ms, 1), 20000ms);
  EXPECT_EQ(stallWindow(60000ms, 4), 20000ms);
  StallFacts f{stallWindow(60000ms, 1), 20s, 0, 0, std::nullopt};
  EXPECT_EQ(stallCause(f), "stalled: no data received for 20s");
  f.window = 3333ms;
  f.sinceByte = 4s;
  EXPECT_EQ(stallCause(f), "stalled: no data received for 3333ms");
}

// What the window sees of an answer: 40 KB at once, then a byte a second.
TEST(StallRule, WindowSpansOneToOneAndAQuarterWindows) {
  const Clock::time_point t0{};
  ByteWindow w(4000ms);
  EXPECT_EQ(w.over(t0, 0), std::nullopt);
  w.note(t0, 0);
  std::uint64_t total = 40000;
  std::optional<Clock::time_point> tripped;
  for (int ms = 10; ms <= 8000 && !tripped; ms += 10) {
    Clock::time_point now = t0 + std::chrono::milliseconds(ms);
    if (ms % 1000 == 0) ++total;
    w.note(now, total);
    std::optional<std::uint64_t> got = w.over(now, total);
    if (ms < 4000) {
      EXPECT_EQ(got, std::nullopt) << ms;
      continue;
    }
    ASSERT_TRUE(got) << ms;
    StallFacts f{4000ms, 1s, got, got, std::nullopt};
    if (!stallCause(f).empty()) tripped = now;
  }
  // The burst came after the first mark: the window leaves it behind a quarter later.
  ASSERT_TRUE(tripped);
  EXPECT_GE(*tripped - t0, 4000ms);
  EXPECT_LE(*tripped - t0, 5010ms);
}

TEST(StallRule, WindowKeepsFewMarks) {
  const Clock::time_point t0{};
  ByteWindow w(1000ms);
  for (int ms = 0; ms <= 600000; ms += 7) w.note(t0 + std::chrono::milliseconds(ms), ms * 10);
  Clock::time_point end = t0 + 600000ms;
  std::optional<std::uint64_t> got = w.over(end, 6000000);
  ASSERT_TRUE(got);
  // Between one window and a quarter more, at 10 bytes a millisecond.
  EXPECT_GE(*got, 10000u);
  EXPECT_LE(*got, 12600u);
}

// The shipped limits, composed as the client applies them: how long a page whose answers
// keep stalling takes to fail, from its first request to the verdict that fails it. The
// man page says at most 185 s.
TEST(StallRule, ShippedBoundToALoudFailure) {
  struct Case {
    const char* name;
    std::uint64_t burst;  // bytes at once after each request
    std::uint64_t perSecond;  // then this many a second
    std::optional<double> lineRate;
    const char* cause;  // of the last attempt
    double leastSeconds, mostSeconds;
  };
  const Case cases[] = {
      {"nothing at all", 0, 0, std::nullopt, "stalled: no data received for 20s", 149, 150},
      {"a byte a second after 40 KB", 40000, 1, std::nullopt,
       "stalled: under 64 bytes/s for 20s", 150, 185},
      {"the same on a measured 100 Mbit/s line", 40000, 1, 12.5e6,
       "stalled: under 2048 bytes/s for 20s", 149, 185},
  };
  const ClientOptions shipped;
  const RetryRules rules{shipped.maxAttempts, shipped.backoffBase, shipped.retryAfterCap};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::duration spent{};
    Verdict v;
    std::string cause;
    for (int attempt = 1; attempt <= shipped.maxAttempts; ++attempt) {
      std::chrono::milliseconds window = stallWindow(shipped.stallTimeout, attempt - 1);
      const Clock::time_point sent{};
      ByteWindow own(window);
      own.note(sent, 0);
      std::uint64_t total = 0;
      Clock::time_point last = sent, now = sent;
      cause.clear();
      // The client's rounds, every 10 ms at the least.
      while (cause.empty()) {
        now += 10ms;
        std::uint64_t due = c.burst + c.perSecond * static_cast<std::uint64_t>((now - sent) / 1s);
        if (due > total) {
          total = due;
          last = now;
        }
        own.note(now, total);
        std::optional<std::uint64_t> got = own.over(now, total);
        cause = stallCause({window, now - last, got, got, c.lineRate});
      }
      spent += now - sent;
      AttemptFacts f;
      f.abort = Abort::Stall;
      f.abortCause = cause;
      f.attempt = attempt;
      v = judgeAttempt(f, rules, 1.25, 0);
      if (v.kind == Verdict::Retry) spent += v.delay;
    }
    EXPECT_EQ(v.kind, Verdict::Fail);
    EXPECT_EQ(v.cause, c.cause);
    double seconds = std::chrono::duration<double>(spent).count();
    EXPECT_GE(seconds, c.leastSeconds);
    EXPECT_LE(seconds, c.mostSeconds);
  }
}

}  // namespace
}  // namespace vellix
