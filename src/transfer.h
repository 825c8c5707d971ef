#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "httpclient.h"
#include "hostqueue.h"
#include "retrypolicy.h"
#include "url.h"

namespace vellix {

using Clock = std::chrono::steady_clock;

// The fields of one attempt; a new attempt starts from a fresh one.
struct Attempt {
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  long status = 0;
  std::string statusText;
  std::string location;
  bool hasLocation = false;
  std::string retryAfter;
  std::string etag, lastModified;  // the answer's validators
  std::size_t headerBytes = 0;
  bool requestSent = false;
  bool answered = false;  // a status line came in
  Clock::time_point started = Clock::now();
  Clock::time_point sentAt = started;
  Clock::time_point lastByte = started;
  Abort abort = Abort::None;
  std::string abortCause;
  std::string body;  // a 200 body kept in memory
  int fd = -1;       // the page file, opened when its first bytes are written
  std::string pending;  // page bytes not written yet
};

// One GET, across its redirect hops and attempts.
struct Transfer {
  HostQueue::Id id = 0;
  GetRequest req;
  HostQueue::Kind kind = HostQueue::Kind::PageView;
  std::string url;  // the current hop
  std::string referer;
  UrlParts parts;
  std::string hostKey;
  std::string proxy;  // "" direct
  std::string proxyHost;
  long proxyPort = 0;
  int redirects = 0;
  int attempts = 1;
  bool waiting = false;  // for a retry timer
  Clock::time_point retryAt;
  bool fileDirty = false;  // the page file holds bytes of an earlier attempt
  Progress* progress = nullptr;
  ImagePacer* pacer = nullptr;  // its host's, from its launch on
  // The shared header list with the request's own lines, when it has any.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> ownHeaders{nullptr,
                                                                         curl_slist_free_all};
  Attempt at;
};

}  // namespace vellix
