#include "net/stallwatch.h"

#include <gtest/gtest.h>

#include <memory>

#include "fake_runner.h"

namespace vellix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A TLS handshake gets 10 s of its own once TCP stands, however the library reports that:
// 7.88 with its connect time, 8.x only by the attempt's socket (no time until all is up).
TEST(StallWatch, EndsAHandshakeThatRunsPastItsBound) {
  struct Case {
    const char* name;
    std::int64_t connectTimeUs;
    bool tcpUp;
    bool ends;
  };
  const Case cases[] = {
      {"connect time given (7.88)", 200000, true, true},
      {"only the socket says so (8.x)", 0, true, true},
      {"TCP never stood: the connect bound rules", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeRunner runner;
    const std::string url = "https://library.example/img/1";
    testing::Play hangs;
    hangs.sends = false;
    hangs.ends = false;
    hangs.facts = HandleFacts{};
    hangs.facts.connectTimeUs = c.connectTimeUs;
    hangs.facts.tcpUp = c.tcpUp;
    hangs.facts.primaryIp = "127.0.0.1";
    hangs.facts.primaryPort = 443;
    runner.plays[url].push_back(hangs);

    Transfers transfers;
    auto owned = std::make_unique<Transfer>();
    Transfer& t = *owned;
    transfers.emplace(1, std::move(owned));
    t.id = 1;
    t.url = url;
    t.parts = {"https", "library.example", 443};
    t.at.serial = 1;
    const Clock::time_point t0 = t.at.started;
    struct : AttemptEvents {
      bool sending(const AttemptKey&, const SentOn&) override { return true; }
      bool headerLine(const AttemptKey&, std::string_view) override { return true; }
      bool bodyBytes(const AttemptKey&, std::string_view) override { return true; }
    } events;
    AttemptAsk ask;
    ask.key = {t.id, t.at.serial};
    ask.url = url;
    t.at.live = runner.add(ask, RunnerSettings{}, events);
    ASSERT_TRUE(t.at.live);

    // The first look finds TCP up; the bound counts from there (or libcurl's time).
    EXPECT_TRUE(overdueAttempts(transfers, runner, t0 + milliseconds(250)).empty());
    EXPECT_TRUE(overdueAttempts(transfers, runner, t0 + seconds(10)).empty());
    const auto ended = overdueAttempts(transfers, runner, t0 + milliseconds(10600));
    if (!c.ends) {
      EXPECT_TRUE(ended.empty());
      EXPECT_TRUE(overdueAttempts(transfers, runner, t0 + seconds(60)).empty());
      continue;
    }
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].key.id, 1u);
    EXPECT_EQ(t.at.abort, Abort::Handshake);
    EXPECT_EQ(t.at.abortCause,
              "tls: handshake with 127.0.0.1:443: the server accepted the connection and never "
              "finished the TLS handshake in 10s");
  }
}

}  // namespace
}  // namespace vellix
