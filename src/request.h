#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vellix/error.h"
#include "vellix/progress.h"

// The words a caller and the HTTPS client share: what to ask for, how the client is
// set, and what comes back.
namespace vellix {

struct ClientOptions {
  int maxConnectionsPerHost = 8;  // simultaneous connections to one host
  int maxTransfersPerHost = 32;   // transfers in flight to one host (files open ≈ this)
  int maxAttempts = 5;            // attempts in all for transient failures
  std::chrono::milliseconds backoffBase{500};
  std::chrono::milliseconds retryAfterCap{60000};
  // No byte, or a trickle (see stallrule.h), for this long → transient; a third of it
  // for a transfer that stalled before.
  std::chrono::milliseconds stallTimeout{60000};
  // HTML bodies above this fail: a bound on memory only, as an HTML body is kept whole.
  // A book's pages here are HTML of well under a megabyte; 64 MiB is far above any real
  // page and still harmless to hold.
  std::size_t maxDocumentBytes = 64u << 20;
  Progress* progress = nullptr;  // bytesReceived(), retried(), throttled(), tick()
  // For tests: page views on connections of their own from the start, as on a lossy
  // path (HostQueue::chainApart); HTTP/1.1-only and multiplexing transfers in one
  // connection pool, so that only the crossing guard stands (ConnectionLedger); where
  // to add the number of requests the guard held back, when the client ends.
  bool chainApartAlways = false;
  bool poolsApart = true;
  std::uint64_t* crossingsHeld = nullptr;
  // Setting up a connection (the TCP connection, a proxy's tunnel, the TLS handshake)
  // may take this long per attempt; a request whose setup timed out twice fails.
  std::chrono::milliseconds connectTimeout{30000};
  // Answers that ask the run to slow down (429, or 503 with Retry-After) spend no
  // attempt: the run waits as asked, for at most this long without a break.
  std::chrono::milliseconds throttleBound{std::chrono::minutes(15)};
  // Called when a host begins to throttle the run, with a line for the user.
  std::function<void(const std::string&)> onThrottle;
};

// Counts the downloads that have not ended yet. Single-threaded: changed only by the
// thread that runs the client's loop.
class WaitGroup {
 public:
  void add(int n = 1) { count_ += n; }
  void done() { --count_; }
  int count() const { return count_; }

 private:
  int count_ = 0;
};

// The final answer to one GET, after redirects and retries.
struct GetOutcome {
  Error err;  // the request failed: "Get <address>: <cause>"
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::string body;        // the 200 body when it is kept in memory
  // A 200 body streamed into its file: its length and SHA-256, taken as it arrived.
  std::uint64_t bodyBytes = 0;
  std::string sha256;
  bool lengthChecked = false;  // the body's length was announced, and met
  // The answer's validators, for a later conditional request.
  std::string etag, lastModified;
};

struct GetRequest {
  std::string url;
  std::string filePath;       // non-empty: a 200 body is streamed into this existing file
  std::size_t bodyLimit = 0;  // in-memory bodies above this fail; 0 for no limit
  bool pageView = false;      // goes ahead of the images waiting for their host
  // Extra request header lines ("If-None-Match: ..."); none on a plain GET.
  std::vector<std::string> headers;
  std::function<void(GetOutcome&&)> onDone;
};

}  // namespace vellix
