#pragma once

// A runner that plays answers for the client's loop, without a network: each attempt
// plays the next Play queued for its address (or a plain 200), handing its lines and
// bytes to the attempt's AttemptEvents as the runner over libcurl does. On a FakeClock
// its poll moves the clock on to the next moment a play has something (or to the end
// of the poll's wait), so a loop test runs in no time; without one it sleeps.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "fake_clock.h"
#include "net/runner.h"

namespace vellix::testing {

struct Play {
  bool sends = true;  // its request goes out (else it hangs setting up, or ends unsent)
  std::string statusLine = "HTTP/1.1 200 OK";  // "" for none: it ends, or hangs, unanswered
  std::vector<std::string> headers;
  std::string body = "body";
  bool ends = true;    // false: it never ends by itself
  int code = CURLE_OK;  // the result it ends with
  std::chrono::milliseconds answerAfter{0};  // from its request to its status line
  std::chrono::milliseconds bodyAfter{0};    // from its status line to its body and end
  std::chrono::milliseconds trickle{0};      // non-zero: one body byte each this, unending
  int localPort = 0;  // its connection's; 0 for a connection of its own
  HandleFacts facts = [] {
    HandleFacts h;
    h.connects = 1;
    h.connectTimeUs = h.appConnectTimeUs = 1000;
    return h;
  }();
};

// What the loop asked of the runner, one row per attempt started: the ask as it came,
// and the flags tests read from it. `fresh`: a connection of its own, closed after it;
// `newConnection`: a new one that stays for others; `isHedge`: another transfer than the
// first asked for this address (a page view asked twice is a transfer of its own).
struct Started {
  HostQueue::Id id = 0;
  std::string url;
  bool pageView = false, http1Only = false, fresh = false, newConnection = false,
       isHedge = false, pipeWait = false;
  AttemptAsk ask;
  // When it was started and removed (the runner's clock); removed stays max while it runs.
  Clock::time_point at{}, removedAt = Clock::time_point::max();
};

class FakeRunner : public Runner {
 public:
  explicit FakeRunner(FakeClock* clock = nullptr) : clock_(clock) {}

  std::map<std::string, std::deque<Play>> plays;  // by address, in the order asked
  std::set<std::string> lossyHosts;                // host keys ("https://h:443")
  std::vector<Started> started;

  std::vector<Started> startedFor(const std::string& url) const {
    std::vector<Started> out;
    for (const Started& s : started) {
      if (s.url == url) out.push_back(s);
    }
    return out;
  }

  // Attempts started and not removed yet.
  std::size_t running() const { return live_.size(); }

  bool add(const AttemptAsk& ask, const RunnerSettings&, AttemptEvents& events) override {
    Live l;
    l.key = ask.key;
    l.events = &events;
    auto it = plays.find(ask.url);
    if (it != plays.end() && !it->second.empty()) {
      l.play = it->second.front();
      it->second.pop_front();
    }
    if (l.play.localPort == 0) l.play.localPort = nextPort_++;
    l.added = now();
    live_[ask.key.serial] = l;
    bool another = false;
    for (const Started& s : started) another = another || (s.url == ask.url && s.id != ask.key.id);
    started.push_back({ask.key.id, ask.url, ask.pageView, ask.http1Only,
                       ask.connection == ConnectionChoice::Private,
                       ask.connection == ConnectionChoice::New, another, ask.pipeWait, ask,
                       l.added});
    return true;
  }

  void remove(std::uint64_t serial) override {
    if (live_.erase(serial) == 0) return;
    for (Started& s : started) {
      if (s.ask.key.serial == serial) s.removedAt = now();
    }
  }

  void perform() override {
    for (auto& [serial, l] : live_) step(l);
  }

  std::vector<EndedAttempt> ended() override {
    std::vector<EndedAttempt> out;
    out.swap(ended_);
    return out;
  }

  void poll(int timeoutMs) override {
    if (!clock_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 2)));
      return;
    }
    // At least a millisecond, as a real poll takes time too: a loop that polls without
    // waiting still sees its clock move.
    const Clock::time_point soonest = clock_->now() + std::chrono::milliseconds(1);
    Clock::time_point until = clock_->now() + std::chrono::milliseconds(timeoutMs);
    for (const auto& [serial, l] : live_) until = std::min(until, dueAt(l));
    clock_->sleepUntil(std::max(until, soonest));
  }

  HandleFacts facts(std::uint64_t serial) const override {
    auto it = live_.find(serial);
    if (it == live_.end()) return {};
    const Live& l = it->second;
    HandleFacts h = l.play.facts;
    if (l.answered) {
      h.responseCode = statusOf(l.play.statusLine);
      h.httpMajor = l.play.statusLine.rfind("HTTP/2", 0) == 0 ? 2 : 1;
    }
    h.sizeDownload = static_cast<std::int64_t>(l.bodyBytes);
    return h;
  }

  bool sawLoss(const std::string& hostKey) const override { return lossyHosts.count(hostKey) > 0; }

  std::map<std::string, std::size_t> receiveLimits;  // by host key, the latest asked for
  // Connections asked to be opened ahead: host key, address, and how many attempts had
  // started by then.
  struct Ahead {
    std::string hostKey, ip;
    long port = 0;
    std::size_t afterStarts = 0;
  };
  std::vector<Ahead> ahead;
  bool openAhead(const std::string& hostKey, const std::string& ip, long port) override {
    ahead.push_back({hostKey, ip, port, started.size()});
    return true;
  }
  void limitReceive(const std::string& hostKey, std::size_t bytes) override {
    receiveLimits[hostKey] = bytes;
  }

 private:
  enum class Stage { Added, Sent, Answered, Done };
  struct Live {
    AttemptKey key;
    AttemptEvents* events = nullptr;
    Play play;
    Stage stage = Stage::Added;
    bool answered = false;  // its status line was handed over
    Clock::time_point added, sentAt, answeredAt, lastTrickle;
    std::size_t bodyBytes = 0;
  };

  void end(Live& l, int code) {
    l.stage = Stage::Done;
    ended_.push_back({l.key, code});
  }

  bool feedHeader(Live& l, const std::string& line) {
    return l.events->headerLine(l.key, line + "\r\n");
  }

  bool feedBody(Live& l, std::string bytes) {
    l.bodyBytes += bytes.size();
    return bytes.empty() || l.events->bodyBytes(l.key, bytes);
  }

  void step(Live& l) {
    const Clock::time_point now = this->now();
    const Play& p = l.play;
    if (l.stage == Stage::Added) {
      if (!p.sends) {
        if (p.ends) end(l, p.code);
        return;
      }
      if (!l.events->sending(l.key, {"127.0.0.1", p.localPort, "127.0.0.1", 443})) {
        return end(l, CURLE_ABORTED_BY_CALLBACK);
      }
      l.stage = Stage::Sent;
      l.sentAt = now;
    }
    if (l.stage == Stage::Sent) {
      if (now < l.sentAt + p.answerAfter) return;
      if (p.statusLine.empty()) {
        if (p.ends) end(l, p.code);
        return;
      }
      l.answered = true;
      bool ok = feedHeader(l, p.statusLine);
      for (const std::string& h : p.headers) ok = ok && feedHeader(l, h);
      if (!ok || !feedHeader(l, "")) return end(l, CURLE_WRITE_ERROR);
      l.stage = Stage::Answered;
      l.answeredAt = l.lastTrickle = now;
    }
    if (l.stage == Stage::Answered) {
      if (p.trickle.count() > 0) {
        if (now - l.lastTrickle >= p.trickle) {
          l.lastTrickle = now;
          if (!feedBody(l, "x")) end(l, CURLE_WRITE_ERROR);
        }
        return;
      }
      if (now < l.answeredAt + p.bodyAfter) return;
      if (!feedBody(l, p.body)) return end(l, CURLE_WRITE_ERROR);
      if (p.ends) return end(l, p.code);
      l.stage = Stage::Done;  // hangs, answered
    }
  }

  // The status code of a status line ("HTTP/1.1 404 Not Found"), 0 for none.
  static long statusOf(const std::string& line) {
    const auto sp = line.find(' ');
    return sp == std::string::npos ? 0 : std::atol(line.c_str() + sp + 1);
  }

  Clock::time_point now() const {
    return clock_ ? clock_->now() : Clock::time_point(std::chrono::steady_clock::now());
  }

  // When the play of `l` has something next; far off for one that waits for nothing.
  Clock::time_point dueAt(const Live& l) const {
    const Play& p = l.play;
    switch (l.stage) {
      case Stage::Added:
        return p.sends || p.ends ? now() : Clock::time_point::max();
      case Stage::Sent:
        return p.statusLine.empty() && !p.ends ? Clock::time_point::max()
                                               : l.sentAt + p.answerAfter;
      case Stage::Answered:
        return p.trickle.count() > 0 ? l.lastTrickle + p.trickle : l.answeredAt + p.bodyAfter;
      case Stage::Done:
        break;
    }
    return Clock::time_point::max();
  }

  FakeClock* clock_ = nullptr;
  std::map<std::uint64_t, Live> live_;  // by attempt serial
  std::vector<EndedAttempt> ended_;
  int nextPort_ = 40000;
};

}  // namespace vellix::testing
