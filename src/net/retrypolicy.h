#pragma once

#include <chrono>
#include <ctime>
#include <string>

#include "net/transferfailure.h"

namespace vellix {

// Why the client itself ended an attempt before libcurl did.
// Crossing: its request was held back from a connection that already carries one (see
// ConnectionLedger). NotImage: a page image's first bytes are of no JPEG; Damaged: its
// bytes break off or lose their structure (see PageArrival).
enum class Abort {
  None,
  HeaderLimit,
  BodyLimit,
  FileFailed,
  Stall,
  Handshake,
  Crossing,
  NotImage,
  Damaged,
  Cut,       // an encoded body whose stream breaks off before its end
  Encoding   // a body in a coding that cannot be decoded, or that is not valid in it
};

// What is known when one attempt of a GET has ended.
struct AttemptFacts {
  TransferFailure failure;  // failure.code 0: libcurl delivered an answer
  Abort abort = Abort::None;
  std::string abortCause;  // the cause text of an abort
  long status = 0;         // of the answer, 0 when none
  std::string url;         // the address of this hop
  bool hasLocation = false;
  std::string location;
  long long contentLength = -1;  // announced, -1 when unknown
  long long bytesReceived = 0;   // body bytes that arrived
  std::string retryAfter;        // the "Retry-After" value, "" when none
  int attempt = 1;               // this attempt's number, from 1
  int redirects = 0;             // hops followed before this one
  bool reused = false;  // the request went out on a connection opened before, or one
                        // that had carried another answer
  int races = 0;                 // retries already spent on closing connections
  bool multiplexed = false;      // the answer came over HTTP/2
};

struct RetryRules {
  // The client's own (ClientOptions, where their values are explained).
  int maxAttempts = 0;
  std::chrono::milliseconds backoffBase{};
  std::chrono::milliseconds retryAfterCap{};
  // Retries of a request that met a connection the server was closing, besides the
  // attempts: each on a fresh connection, so the same race cannot come back for ever.
  // Three (the man page says so): the new connection may be shared by other streams
  // meanwhile (see newEasy), so a server that closes after an answer or two can race it
  // again; three carry every page in the e2e rows of such servers (test_stalls.py, one
  // attempt a page), and a request that meets more is left to its attempts.
  int raceRetries = 3;
};

struct Verdict {
  enum Kind { Done, Redirect, Retry, Fail } kind = Done;
  std::string next;                 // Redirect: the address of the next hop
  std::chrono::milliseconds delay{};  // Retry: wait this long first
  bool fresh = false;  // Retry: at once, on a fresh connection, not counted as an attempt
  std::string cause;                // Fail: the cause text, without "Get <address>: "
};

// Decides what follows an attempt. `jitter` (0.75 to 1.25 in use) spreads the backoff of
// transfers that failed together; `now` is the wall clock for a "Retry-After" date.
Verdict judgeAttempt(const AttemptFacts& facts, const RetryRules& rules, double jitter,
                     std::time_t now);

// Whether the attempt met a connection the server was closing (a GOAWAY, a close after
// another answer, or one that cut this answer short), as its failure shows:
// - before any answer, a refused stream, a GOAWAY that left it out, libcurl's "no filter
//   connected" or nothing at all, on a connection that was reused or had carried other
//   answers;
// - the connection or stream lost under the answer or before it (a receive error, a
//   partial file, an HTTP/2 stream error: libcurl versions report that one event in
//   these ways), on such a connection or once an answer began;
// - a send error, on any connection: the connection was closed under the request's own
//   writes, as when the server closes first. A server may close a new HTTP/2 connection
//   as idle before the request's frames reach it (nginx with keepalive_timeout 0), which
//   breaks the writes of every stream on it, the one that opened it too;
// - on such a connection, an answer that is not HTTP or makes no sense: bytes that waited
//   in an idle connection (a body after a 304), which libcurl before 8.0.0 reads as the
//   next request's answer.
// A request that was written and gets no answer on a connection of its own is the
// server's failure, not a race. (judgeAttempt also takes a 408 on a reused HTTP/1.1
// connection for a race: a server's idle timeout answered.)
bool metClosingConnection(const AttemptFacts& facts);

// Requests in one GET: the first and at most nine hops; the tenth redirect answer fails
// it with "stopped after 10 redirects" (the cause users and tests read). A site moves a
// page in a hop or two; ten is far above that and ends a loop after ten round trips.
constexpr int kMaxRedirects = 10;

}  // namespace vellix
