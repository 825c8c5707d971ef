#pragma once

// The client's loop on a FakeRunner and a FakeClock: a GET's outcome by address, and
// the plays the tests give the runner.

#include <cerrno>
#include <functional>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "fake_clock.h"
#include "fake_runner.h"
#include "net/httpclient.h"

namespace vellix::testing {

using std::chrono::milliseconds;

inline const std::string kHost = "https://site.test:443";

inline std::string pageUrl(int n) {
  return "https://site.test/page/" + std::to_string(n);
}

inline ClientOptions quickOptions() {
  ClientOptions o;
  o.backoffBase = milliseconds(1);
  o.throttlePause = milliseconds(1);
  o.stallTimeout = milliseconds(300);
  return o;
}

// A client on a FakeRunner and a FakeClock, and the outcomes of its GETs by address.
// `jitter`: the factor of every retry and throttle delay; drawn at random when 0.
struct Loop {
  explicit Loop(ClientOptions o = quickOptions(), double jitter = 0) {
    auto r = std::make_unique<FakeRunner>(&clock);
    fake = r.get();
    std::function<double()> factor;
    if (jitter > 0) factor = [jitter] { return jitter; };
    client = std::make_unique<HttpClient>(std::move(o), std::move(r), clock, std::move(factor));
  }

  void get(const std::string& url, bool pageView = true) {
    GetRequest req;
    req.url = url;
    req.pageView = pageView;
    req.onDone = [this, url](GetOutcome&& o) {
      ++answers[url];
      outcomes[url] = std::move(o);
    };
    client->add(std::move(req));
  }

  // Runs until `url` has its outcome (or a few seconds have gone).
  const GetOutcome& outcome(const std::string& url) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    client->runUntil(
        [&] { return outcomes.count(url) > 0 || std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(outcomes.count(url), 1u) << url;
    return outcomes[url];
  }

  // Runs until nothing is left to run.
  void drain() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    client->runUntil([&] { return std::chrono::steady_clock::now() > until; });
  }

  FakeClock clock;  // before the client, which runs on it
  FakeRunner* fake = nullptr;
  std::unique_ptr<HttpClient> client;
  std::map<std::string, GetOutcome> outcomes;
  std::map<std::string, int> answers;
};

inline Play reset() {
  Play p;
  p.statusLine.clear();
  p.code = CURLE_RECV_ERROR;
  p.facts.osErrno = ECONNRESET;
  return p;
}

inline Play answer(std::string body, milliseconds after = milliseconds(0)) {
  Play p;
  p.body = std::move(body);
  p.answerAfter = after;
  return p;
}

inline Play refused(const char* statusLine, const char* retryAfter) {
  Play p;
  p.statusLine = statusLine;
  p.headers = {std::string("Retry-After: ") + retryAfter};
  p.body = "slow down";
  return p;
}

}  // namespace vellix::testing
