#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fetcher.h"

namespace vellix {

// The final answer to one GET, after redirects and retries.
struct GetOutcome {
  Error err;  // the request failed: "Get <address>: <cause>"
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::string body;        // the 200 body when it is kept in memory
  // resume: the answer's validators, for a later conditional request.
  std::string etag, lastModified;
};

struct GetRequest {
  std::string url;
  std::string filePath;       // non-empty: a 200 body is streamed into this existing file
  std::size_t bodyLimit = 0;  // in-memory bodies above this fail; 0 for no limit
  bool urgent = false;        // goes ahead of the transfers waiting for their host
  // resume: extra request header lines ("If-None-Match: ..."); none on a plain GET.
  std::vector<std::string> headers;
  std::function<void(GetOutcome&&)> onDone;
};

class HttpClient::Impl {
 public:
  explicit Impl(ClientOptions options);
  ~Impl();

  // Starts the GET; onDone runs later, from inside runUntil.
  void start(GetRequest request);
  // Runs `fn` from inside the loop at its next turn.
  void defer(std::function<void()> fn);
  // Runs the loop until done() or stop() is true.
  void runUntil(const std::function<bool()>& done, const std::function<bool()>& stop);
  void abandonAll();

  const ClientOptions& options() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// "Get <address with the password masked>".
std::string getContext(const std::string& url);

}  // namespace vellix
