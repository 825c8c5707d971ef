#include "net/throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/request.h"

namespace vellix {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Step = Throttle::Step;

constexpr std::time_t kNow = 1766300000;  // Sun, 21 Dec 2025 06:53:20 GMT
// The clock's zero point; only offsets from it matter. It is separate from kNow, which serves to
// turn HTTP dates into waits and stays the same while replay moves forward.
const Throttle::Clock::time_point kStart{};

// The rules as the client uses them: the pauses of ThrottleRules, the client's bound.
ThrottleRules shipped() {
  // PausesAsTheSiteAsks expects this bound to read 15m0s in its failure texts, so a new default in
  // ClientOptions changes those as well.
  ThrottleRules rules;
  rules.bound = ClientOptions{}.throttleBound;
  return rules;
}

TEST(Throttle, WhichAnswersThrottle) {
  // The host's trouble, whatever the header says; a 500 is the page's own.
  const std::pair<long, bool> cases[] = {
      {429, true},  {502, true},  {503, true},  {504, true},  {500, false},
      {501, false}, {505, false}, {408, false}, {404, false}, {200, false},
  };
  for (const auto& [status, throttles] : cases) {
    EXPECT_EQ(isThrottleAnswer(status), throttles) << status;
  }
}

TEST(Throttle, RetryAfterAsAWait) {
  struct Case {
    const char* value;
    std::optional<std::chrono::seconds> wait;
  };
  // An unreadable value gives nullopt, which differs from a wait of 0s: the first means no advice,
  // the second means come back now. Past dates give 0s rather than a negative wait, and a huge
  // number is capped at 365 days.
  const Case cases[] = {
      {"1", 1s},
      {" 120\t", 120s},
      {"0", 0s},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999", std::chrono::hours(24 * 365)},
      {"Mon, 22 Dec 2025 06:53:20 GMT", 86400s},  // tomorrow, as an HTTP date
      {"Sunday, 21-Dec-25 06:54:20 GMT", 60s},     // the obsolete form
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0s},
  };
  for (const Case& c : cases) EXPECT_EQ(retryAfterWait(c.value, kNow), c.wait) << c.value;
}

TEST(Throttle, WaitsAsTheUserReadsThem) {
  // Under a second the text is in milliseconds; above that it is rounded to whole seconds, so
  // 899500 ms becomes 900 s, or 15m0s. Once a larger unit appears, the smaller ones are printed
  // even when zero.
  const std::pair<milliseconds, const char*> cases[] = {
      {0ms, "0s"},        {250ms, "250ms"},     {1000ms, "1s"},         {45s, "45s"},
      {150s, "2m30s"},    {15min, "15m0s"},     {3600s, "1h0m0s"},      {24h, "24h0m0s"},
      {899500ms, "15m0s"},
  };
  for (const auto& [wait, text] : cases) EXPECT_EQ(waitText(wait), text) << wait.count();
}

// A storm of throttle answers at the given moments: what each step says.
struct Answer {
  milliseconds at;         // since the storm began
  const char* retryAfter;  // "" for none
  Step::Kind kind;
  milliseconds pause;  // Wait: until - now
  bool started;
  const char* cause;  // Fail
};

void replay(const char* name, const std::vector<Answer>& answers,
            const ThrottleRules& rules = shipped()) {
  Throttle t;
  // One Throttle sees all the answers in order, so each expected pause depends on those before it.
  // A wrong kind therefore ends this replay at once, though the calling test goes on to its next
  // one.
  for (const Answer& a : answers) {
    const auto now = kStart + a.at;
    Step s = t.throttled("429 Too Many Requests", a.retryAfter, now, kNow, rules);
    const std::string where = std::string(name) + " at " + std::to_string(a.at.count()) + "ms";
    ASSERT_EQ(s.kind, a.kind) << where << ": " << s.cause;
    if (a.kind == Step::Wait) {
      EXPECT_EQ(s.until - now, a.pause) << where;
      EXPECT_EQ(s.started, a.started) << where;
    } else {
      EXPECT_EQ(s.cause, a.cause) << where;
    }
  }
}

TEST(Throttle, PausesAsTheSiteAsks) {
  replay("Retry-After: 1", {{0ms, "1", Step::Wait, 1s, true, ""},
                            {1010ms, "1", Step::Wait, 1s, false, ""},
                            {2020ms, "1", Step::Wait, 1s, false, ""}});
  replay("Retry-After that grows", {{0ms, "2", Step::Wait, 2s, true, ""},
                                    {2s, "600", Step::Wait, 600s, false, ""}});
  // "Now" says nothing of when: the pauses without a header, never shorter.
  replay("now, or a date past", {{0ms, "0", Step::Wait, 1s, true, ""},
                                 {1s, "Wed, 21 Oct 2015 07:28:00 GMT", Step::Wait, 2s, false, ""},
                                 {3s, "Sun, 21 Dec 2025 06:53:20 GMT", Step::Wait, 4s, false, ""},
                                 {7s, " 0 ", Step::Wait, 8s, false, ""},
                                 {15s, "1", Step::Wait, 1s, false, ""}});
  replay("tomorrow as a date",
         {{0ms, "Mon, 22 Dec 2025 06:53:20 GMT", Step::Fail, 0ms, false,
           "429 Too Many Requests: the site asks to wait 24h0m0s (Retry-After: Mon, 22 Dec "
           "2025 06:53:20 GMT), longer than a run waits while throttled (15m0s)"}});
  replay("a day in seconds",
         {{0ms, " 86400 ", Step::Fail, 0ms, false,
           "429 Too Many Requests: the site asks to wait 24h0m0s (Retry-After: 86400), longer "
           "than a run waits while throttled (15m0s)"}});
}

TEST(Throttle, PausesGrowWithoutRetryAfter) {
  ThrottleRules rules = shipped();
  std::vector<Answer> storm;
  milliseconds at{0};
  // 1, 2, 4, ... 32 s, then the cap of 60 s.
  for (milliseconds pause : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    // Each answer arrives just as the previous pause ends: at 0, 1, 3, 7, 15 s and so on. Only the
    // first one starts the storm.
    storm.push_back({at, "", Step::Wait, pause, at == 0ms, ""});
    at += pause;
  }
  replay("no header", storm, rules);
}

TEST(Throttle, GivesUpAtTheBoundOfContinuousThrottling) {
  ThrottleRules rules = shipped();
  // After pauses of 1, 2 and 4 s the storm is 7 s old; the next pause would be 8 s but is cut to 3
  // s. A wait named by the site is not cut: at 8 s, 4 s more would end at 12 s, so the run fails
  // there.
  rules.bound = 10s;
  // Without a header the last pause ends with the bound; the answer then fails the run.
  replay("no header", {{0ms, "", Step::Wait, 1s, true, ""},
                       {1s, "", Step::Wait, 2s, false, ""},
                       {3s, "", Step::Wait, 4s, false, ""},
                       {7s, "", Step::Wait, 3s, false, ""},
                       {10s, "", Step::Fail, 0ms, false,
                        "429 Too Many Requests: the site kept throttling for 10s, the longest a "
                        "run waits while throttled"}},
         rules);
  // A pause asked for that would end past the bound is not begun.
  replay("Retry-After", {{0ms, "4", Step::Wait, 4s, true, ""},
                         {4s, "4", Step::Wait, 4s, false, ""},
                         {8s, "4", Step::Fail, 0ms, false,
                          "429 Too Many Requests: the site kept throttling for 8s and asks to "
                          "wait 4s more, beyond the 10s a run waits while throttled"}},
         rules);
  replay("just longer than the bound", {{0ms, "11", Step::Fail, 0ms, false,
                                         "429 Too Many Requests: the site asks to wait 11s "
                                         "(Retry-After: 11), longer than a run waits while "
                                         "throttled (10s)"}},
         rules);
}

TEST(Throttle, AnAnswerEndsItAndTheNextBeginsAfresh) {
  ThrottleRules rules = shipped();
  rules.bound = 10s;
  Throttle t;
  EXPECT_FALSE(t.answered()) << "nothing to end";
  for (int i = 0; i < 3; ++i) (void)t.throttled("429", "", kStart + i * 1s, kNow, rules);
  EXPECT_TRUE(t.answered()) << "the throttling that was on";
  EXPECT_FALSE(t.answered()) << "ended already";
  // Nine seconds later a new storm: its own bound, its pauses from the first again.
  Step s = t.throttled("429", "", kStart + 9s, kNow, rules);
  EXPECT_EQ(s.kind, Step::Wait);
  EXPECT_TRUE(s.started);
  EXPECT_EQ(s.until, kStart + 10s);
  s = t.throttled("429", "", kStart + 18s, kNow, rules);
  EXPECT_EQ(s.kind, Step::Wait) << s.cause;
}

// Thirty requests were out when the first refusal came; their refusals follow within
// moments. Only the one request let through after each pause moves the pauses on.
TEST(Throttle, RefusalsOfRequestsAlreadyOutKeepThePause) {
  ThrottleRules rules = shipped();
  struct Refusal {
    milliseconds sent, at;
    const char* retryAfter;
    milliseconds until;  // since the start
  };
  const Refusal refusals[] = {
      {0ms, 10ms, "", 1010ms},       // the first: 1 s
      {1ms, 12ms, "", 1010ms},       // out already: the same pause, not 2 s
      {2ms, 15ms, "", 1010ms},
      {3ms, 20ms, "3", 3020ms},      // out already, asking for longer: granted
      {4ms, 25ms, "", 3020ms},       // the pause that is on now
      {3020ms, 3030ms, "", 5030ms},  // the probe: 2 s
      {3020ms, 3035ms, "", 5030ms},  // sent with the probe, refused after it
      {5030ms, 5040ms, "", 9040ms},  // the next probe: 4 s
  };
  Throttle t;
  for (const Refusal& r : refusals) {
    Step s = t.throttled("503 Service Unavailable", r.retryAfter, kStart + r.at, kNow, rules, 1.0,
                         kStart + r.sent);
    ASSERT_EQ(s.kind, Step::Wait) << s.cause;
    EXPECT_EQ(s.until - kStart, r.until) << "sent at " << r.sent.count() << "ms";
  }
}

TEST(Throttle, JitterSpreadsThePausesWithinTheCap) {
  ThrottleRules rules = shipped();
  Throttle t;
  // The last argument scales the pause: 1.25 times the first 1 s is 1250 ms, and 0.75 times the
  // second 2 s is 1500 ms.
  EXPECT_EQ(t.throttled("429", "", kStart, kNow, rules, 1.25).until - kStart, 1250ms);
  EXPECT_EQ(t.throttled("429", "", kStart, kNow, rules, 0.75).until - kStart, 1500ms);
  // Ten more answers take the unscaled pause to its 60 s cap. Scaling by 1.25 would give 75 s, so
  // the cap must apply after the jitter. All answers share one moment, so the bound plays no part.
  for (int i = 0; i < 10; ++i) (void)t.throttled("429", "", kStart, kNow, rules, 1.0);
  EXPECT_EQ(t.throttled("429", "", kStart, kNow, rules, 1.25).until - kStart, 60s);
}

}  // namespace
}  // namespace vellix
