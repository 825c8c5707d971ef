#include "net/stallwatch.h"

#include <algorithm>

#include "net/attemptfacts.h"

namespace vellix {
namespace {

// libcurl bounds connect and handshake together (ClientOptions::connectTimeout); the
// handshake alone gets this long. Over a standing TCP connection it takes two or three
// round trips: 10 s is fifty of a 200 ms path, so a server that has not finished by
// then has stopped answering, and a retry on a new connection does better than waiting.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// How often a connection still being set up is looked at: the handshake limit is met
// at most this late, 2.5 % of it.
constexpr auto kSetupLook = std::chrono::milliseconds(250);

bool stalled(Transfer& t, Clock::time_point now) {
  Attempt& a = t.at;
  const std::uint64_t hostTotal = t.hostReceived ? *t.hostReceived : 0;
  if (!a.flow) {
    a.flow.emplace(a.window);
    a.hostFlow.emplace(a.window);
    a.flow->note(a.sentAt, 0);
    a.hostFlow->note(a.sentAt, hostTotal - std::min<std::uint64_t>(hostTotal, a.received));
  }
  a.flow->note(now, a.received);
  a.hostFlow->note(now, hostTotal);
  StallFacts facts{a.window, now - a.lastByte, a.flow->over(now, a.received),
                   a.hostFlow->over(now, hostTotal), t.pacer ? t.pacer->rate() : std::nullopt};
  std::string cause = stallCause(facts);
  if (cause.empty()) return false;
  a.stop(Abort::Stall, std::move(cause));
  return true;
}

bool handshakeOverdue(Transfer& t, const Runner& runner, Clock::time_point now) {
  const HandleFacts handle = runner.facts(t.at.serial);
  if (handle.tcpUp && !t.at.tcpUpSeen) t.at.tcpUpSeen = now;
  if (handshakeTime(t, handle, now) <= kHandshakeLimit) return false;
  TransferFailure f = gatherFailure(t, timedOutCode(), handle);
  f.connected = true;
  f.setupLimit = kHandshakeLimit;
  t.at.stop(Abort::Handshake, describeFailure(f));
  return true;
}

// Whether the attempt of `t` must end now; when it must, its abort fields say why.
bool overdue(Transfer& t, const Runner& runner, Clock::time_point now) {
  if (t.at.requestSent) return stalled(t, now);
  return t.parts.scheme == "https" && handshakeOverdue(t, runner, now);
}

}  // namespace

std::vector<EndedAttempt> overdueAttempts(Transfers& transfers, const Runner& runner,
                                          Clock::time_point now) {
  std::vector<EndedAttempt> out;
  for (auto& [id, t] : transfers) {
    if (t->at.live && overdue(*t, runner, now)) {
      out.push_back({{id, t->at.serial}, timedOutCode()});
    }
  }
  return out;
}

bool awaitsAnswer(const Transfer& t, const Runner& runner) {
  const Attempt& a = t.at;
  if (!a.live || !a.requestSent) return false;
  if (!a.headersDone) return true;
  if (a.status == 204 || a.status == 304) return false;
  // Counted as they came off the wire, before any content decoding, as the length is.
  const HandleFacts h = runner.facts(a.serial);
  return h.contentLength < 0 || h.sizeDownload < h.contentLength;
}

Clock::time_point nextLook(const Transfer& t, Clock::time_point now) {
  const Attempt& a = t.at;
  if (!a.requestSent) return now + kSetupLook;
  // The trickle rule marks what arrived a quarter window apart.
  return std::min(a.lastByte + a.window, now + a.window / 4);
}

}  // namespace vellix
