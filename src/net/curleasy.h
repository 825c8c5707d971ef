#pragma once

#include <curl/curl.h>

#include "net/runner.h"

namespace vellix {

// One attempt's libcurl handle and what it points at: libcurl's callbacks get the
// EasyHandle, never the client's state, and hand what comes in to `events`.
struct EasyHandle {
  EasyHandle() = default;
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  AttemptKey key;
  AttemptEvents* events = nullptr;
  CURL* easy = nullptr;
  // The shared header lines with the request's own, when it has any; else nullptr.
  curl_slist* ownHeaders = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Sets up `h.easy` for the attempt `ask`, with `shared` the header lines every request
// sends (the ones removed from libcurl's defaults); false when libcurl has no memory left.
bool newEasy(EasyHandle& h, const AttemptAsk& ask, const RunnerSettings& settings,
             const curl_slist* shared);

// Reads the handle's facts (CURLINFO).
HandleFacts readHandle(const EasyHandle& h);

}  // namespace vellix
