/*
 * Turns a transfer's current attempt and the runner's HandleFacts into the values that later
 * decisions rest on. gatherFacts calls gatherFailure only when the attempt neither ended whole nor
 * was stopped by an abort of its own. Both combine what was recorded while input came in with what
 * the runner reports, and change nothing in the transfer.
 */
#include "net/attemptfacts.h"

#include <cstdint>

#include "net/url.h"

namespace vellix {

TransferFailure gatherFailure(const Transfer& t, int code, const HandleFacts& h) {
  TransferFailure f;
  f.code = code;
  f.osErrno = static_cast<int>(h.osErrno);
  // The address really reached comes first; without one, the peer is the proxy if set, otherwise
  // the host from the URL.
  if (!h.primaryIp.empty() && h.primaryPort > 0) {
    f.peer = hostPort(h.primaryIp, h.primaryPort);
  } else if (!t.proxy.empty()) {
    f.peer = hostPort(t.proxyHost, t.proxyPort);
  } else {
    f.peer = hostPort(t.parts.host, t.parts.port);
  }
  f.host = t.parts.host;
  f.proxyHost = t.proxyHost;
  f.connected = h.connectTimeUs > 0 || h.tcpUp;
  // Plain HTTP has no handshake to wait for, so it counts as done from the start.
  f.tlsDone = h.appConnectTimeUs > 0 || t.at.requestSent || t.parts.scheme != "https";
  f.verifyResult = h.verifyResult;
  f.connectCode = h.connectCode;
  f.detail = h.errorText;
  f.answered = t.at.status != 0;
  f.headersDone = t.at.headersDone;
  f.headerBytes = t.at.headerBytes;
  return f;
}

AttemptFacts gatherFacts(const Transfer& t, int code, const HandleFacts& h) {
  const Attempt& a = t.at;
  const bool whole = transportEnd(code) == TransportEnd::Whole;
  AttemptFacts f;
  f.abort = a.abort;
  f.abortCause = a.abortCause;
  if (!whole && a.abort == Abort::None) f.failure = gatherFailure(t, code, h);
  f.status = a.status;
  f.url = t.url;
  f.hasLocation = a.hasLocation;
  f.location = a.location;
  f.retryAfter = a.retryAfter;
  f.attempt = t.attempts;
  f.redirects = t.redirects;
  f.races = t.races;
  // A connection opened for it may have carried other transfers' answers too.
  std::uint64_t answers = 0;
  if (t.answersByPort) {
    auto it = t.answersByPort->find(a.localPort);
    if (it != t.answersByPort->end()) answers = it->second;
  }
  // This attempt's own answer is already in the port's count, so it is discounted: with `answered`
  // set, a count of 1 means a fresh connection and 2 a reused one; unanswered, 1 is enough.
  f.reused = a.requestSent && (h.connects == 0 || answers > (a.answered ? 1u : 0u));
  f.multiplexed = h.httpMajor >= 2;
  if (whole) {
    f.status = h.responseCode;
    f.contentLength = h.contentLength;
    f.bytesReceived = h.sizeDownload;
  }
  return f;
}

std::optional<bool> answeredMultiplexed(int code, const HandleFacts& h) {
  if (transportEnd(code) != TransportEnd::Whole || h.httpMajor == 0) return std::nullopt;
  return h.httpMajor >= 2;
}

Clock::duration handshakeTime(const Transfer& t, const HandleFacts& h, Clock::time_point now) {
  if (h.appConnectTimeUs != 0 || t.at.requestSent) return Clock::duration::zero();
  // connectTimeUs counts from the attempt's start: connected after 40 ms and asked at 100 ms, the
  // handshake has run for 60 ms.
  if (h.connectTimeUs > 0) return now - (t.at.started + std::chrono::microseconds(h.connectTimeUs));
  if (h.tcpUp && t.at.tcpUpSeen) return now - *t.at.tcpUpSeen;
  return Clock::duration::zero();
}

}  // namespace vellix
