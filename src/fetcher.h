#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "html.h"
#include "vellix/error.h"
#include "vellix/progress.h"

namespace vellix {

struct ClientOptions {
  int maxConnectionsPerHost = 8;  // simultaneous connections to one host
  int maxTransfersPerHost = 32;   // transfers in flight to one host (files open ≈ this)
  int maxAttempts = 5;            // attempts in all for transient failures
  std::chrono::milliseconds backoffBase{500};
  std::chrono::milliseconds retryAfterCap{60000};
  std::chrono::milliseconds stallTimeout{60000};  // no byte received for this long → transient
  std::size_t maxDocumentBytes = 64u << 20;       // HTML bodies above this fail
  Progress* progress = nullptr;                   // bytesReceived(), retried()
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

// One client per run: every transfer runs on one event loop in the calling thread.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();  // abandons transfers still running (closes their files), never blocks long
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Drives all transfers until wg.count() == 0 or stop() returns true.
  void wait(WaitGroup& wg, const std::function<bool()>& stop = {});

  // Removes every transfer and closes its file at once. Abandoned transfers report
  // nothing: neither their `done` nor their wait group is called.
  void abandon();

  class Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// GETs `url` and returns the body of a 200 answer, decoded. Any other final status gives
// "status code error: %d %s"; a failed request "Get <url>: <cause>".
Result<std::string> fetchBody(HttpClient& client, const std::string& url);

// fetchBody, then parses the body as HTML.
Result<HtmlDocument> fetchDocument(HttpClient& client, const std::string& url);

// Creates dir/filename now (truncating, 0666) and starts the GET; returns at once. The
// download progresses whenever the client's loop runs (inside fetchDocument/fetchBody or
// wait). `done` runs on the calling thread, from inside the loop, after the page file is
// closed, with no error or the failure (after retries) — then wg.done() is called.
void downloadToFile(HttpClient& client, const std::string& filename, const std::string& dir,
                    const std::string& pageUrl, WaitGroup& wg,
                    std::function<void(const Error&)> done = {});

// resume: a download that may be conditional. With `ifNoneMatch` or `ifModifiedSince`
// set, the GET carries that header, and an answer 304 counts as success with
// `notModified` set: nothing is written, the file stays empty.
struct Conditional {
  std::string ifNoneMatch;
  std::string ifModifiedSince;
};
struct DownloadInfo {
  bool notModified = false;
  std::string etag, lastModified;  // the answer's validators
};
void downloadToFile(HttpClient& client, const std::string& filename, const std::string& dir,
                    const std::string& pageUrl, WaitGroup& wg, const Conditional& conditional,
                    std::function<void(const Error&, const DownloadInfo&)> done);

}  // namespace vellix
