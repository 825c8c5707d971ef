#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "transfer.h"
#include "transferfailure.h"

namespace vellix {

// What every easy handle of one client shares.
struct EasySettings {
  curl_slist* headers = nullptr;  // the headers removed from libcurl's defaults
  std::string caFile, caDir;      // SSL_CERT_FILE, SSL_CERT_DIR
  std::string userAgent;
  // HTTP/1.1-only transfers get connections that the multiplexing ones never match
  // (see newEasy); off only in tests of the crossing guard.
  bool poolsApart = true;
};

// A handle for the next attempt of `t` at its current hop, its callbacks pointed at `t`;
// nullptr when libcurl has no memory left.
CURL* newEasy(Transfer& t, const EasySettings& settings);

// What the handle of an attempt that ended with `code` knows about the failure.
TransferFailure gatherFailure(const Transfer& t, int code);

// Everything the retry policy needs about the attempt that ended with `code`.
AttemptFacts gatherFacts(const Transfer& t, int code);

// Whether the answer came over a multiplexed protocol (HTTP/2 or later); nullopt when
// the attempt got no answer.
std::optional<bool> answeredMultiplexed(const Transfer& t, int code);

// How long the TLS handshake of a connected attempt has been going on; zero before the
// TCP connection stands and once the handshake is done.
Clock::duration handshakeTime(const Transfer& t, Clock::time_point now);

}  // namespace vellix
