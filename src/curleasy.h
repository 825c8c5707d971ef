#pragma once

#include <curl/curl.h>

#include <string>

#include "transfer.h"
#include "transferfailure.h"

namespace vellix {

// What every easy handle of one client shares.
struct EasySettings {
  curl_slist* headers = nullptr;  // the headers removed from libcurl's defaults
  std::string caFile, caDir;      // SSL_CERT_FILE, SSL_CERT_DIR
  std::string userAgent;
};

// A handle for the next attempt of `t` at its current hop, its callbacks pointed at `t`;
// nullptr when libcurl has no memory left.
CURL* newEasy(Transfer& t, const EasySettings& settings);

// What the handle of an attempt that ended with `code` knows about the failure.
TransferFailure gatherFailure(const Transfer& t, int code);

}  // namespace vellix
