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

class PageStore;

struct ClientOptions {
  // Simultaneous connections to one host. Over HTTP/1.1 three were as fast as eight on
  // the bench's path, two slower (bench/README.md, "Second round": "Connections per host
  // over HTTP/1.1"); the README and the man page tell users "up to 8 connections".
  int maxConnectionsPerHost = 8;
  // Transfers in flight to one host (over HTTP/1.x no more than the connections). Each
  // image in flight writes its own open file: with the connections this stays under a
  // limit of 64 descriptors (Fetcher.ManyDownloadsWithFewDescriptors). The pacer holds
  // fewer once it has measured the line, so this bounds the first images and a line
  // whose two windows exceed 32 images. README and man page: "up to 32 requests".
  int maxTransfersPerHost = 32;
  // Attempts in all for transient failures, after waits doubling from backoffBase (0.5,
  // 1, 2 and 4 s, 7.5 s in all, each a quarter more or less): enough to outlast a brief
  // outage, a server's restart say, and with stallTimeout they bound a page that stalls
  // to 185 s. The man page states all three ("Failures and time limits").
  int maxAttempts = 5;
  std::chrono::milliseconds backoffBase{500};
  // A failing answer's Retry-After (a throttle answer's is HostThrottles' business) is
  // waited out for at most a minute: the throttle's longest pause (ThrottleRules), and
  // what the man page states.
  std::chrono::milliseconds retryAfterCap{60000};
  // No byte, or a trickle (see stallrule.h), for this long → transient; a third of it
  // for a transfer that stalled before. A minute, which the man page states with the
  // 185 s bound above; it stays above the keep-alive probes' 30 s (newEasy), whose reset
  // is to end an attempt on a connection the peer has dropped sooner than this.
  std::chrono::milliseconds stallTimeout{60000};
  // HTML bodies above this fail: a bound on memory only, as an HTML body is kept whole.
  // A book's pages here are HTML of well under a megabyte; 64 MiB is far above any real
  // page and still harmless to hold.
  std::size_t maxDocumentBytes = 64u << 20;
  Progress* progress = nullptr;  // bytesReceived(), retried(), throttled(), tick()
  // Where the page files are made and written; null: the file system (filePageStore).
  PageStore* pageStore = nullptr;
  // For tests: page views on connections of their own from the start, as on a lossy
  // path (HostQueue::chainApart); HTTP/1.1-only and multiplexing transfers in one
  // connection pool, so that only the crossing guard stands (ConnectionLedger); where
  // to add the number of requests the guard held back, when the client ends.
  bool chainApartAlways = false;
  bool poolsApart = true;
  std::uint64_t* crossingsHeld = nullptr;
  // Setting up a connection (the TCP connection, a proxy's tunnel, the TLS handshake)
  // may take this long per attempt; a request whose setup timed out twice fails. Half a
  // minute: Linux sends a lost SYN again after 1, 3, 7 and 15 s, so a path that works
  // connects within it, and a hung proxy ends the run in about 61 s (the man page).
  std::chrono::milliseconds connectTimeout{30000};
  // Answers that tell of the host's trouble (429, 502, 503, 504: isThrottleAnswer) spend
  // no attempt: the run waits as asked, for at most this long without a break. A quarter
  // of an hour: many times a limit counted per minute, and as long as an unattended run
  // should sit idle before its book fails (a rerun resumes it); README and man page.
  std::chrono::milliseconds throttleBound{std::chrono::minutes(15)};
  // The first pause of a throttling without "Retry-After" (ThrottleRules::pauseBase);
  // shorter only in tests.
  std::chrono::milliseconds throttlePause{1000};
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
  std::uint64_t checksum = 0;  // PageChecksum of the same bytes, taken in the same pass
  // Something vouched for the body's end: its announced length met, the chunked
  // terminator, or the end of its gzip stream. An HTTP/2 stream's end does not, since
  // libcurl may take a reset (NO_ERROR) for one, nor the close of a connection.
  bool endVouched = false;
  // The answer's validators, for a later conditional request.
  std::string etag, lastModified;
};

struct GetRequest {
  std::string url;
  std::string filePath;       // non-empty: a 200 body is streamed into this existing file
  PageStore* pageStore = nullptr;  // where filePath lives; null: the file system's
  std::size_t bodyLimit = 0;  // in-memory bodies above this fail; 0 for no limit
  bool pageView = false;      // goes ahead of the images waiting for their host
  // Extra request header lines ("If-None-Match: ..."); none on a plain GET.
  std::vector<std::string> headers;
  std::function<void(GetOutcome&&)> onDone;
};

}  // namespace vellix
