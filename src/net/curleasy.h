#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/transfer.h"
#include "net/transferfailure.h"

namespace vellix {

// What every easy handle of one client shares.
struct EasySettings {
  // Setting up a connection may take this long: ClientOptions::connectTimeout, always.
  std::chrono::milliseconds connectTimeout{};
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

// What an attempt's handle knows of it, read at once (by the runner, see runner.h) so
// that the rules below are the same for a real handle and a played one.
struct HandleFacts {
  long osErrno = 0;
  std::string primaryIp;
  long primaryPort = 0;
  long verifyResult = 0;
  long connectCode = 0;  // a proxy's answer to CONNECT
  // When the connection stood and its handshake was done, from the transfer's start; 0
  // until then. libcurl 8 reports both only once the whole connection is up, proxy tunnel
  // and TLS included; 7.88 reports the first as soon as TCP is up.
  std::int64_t connectTimeUs = 0, appConnectTimeUs = 0;
  // A TCP connection to the first hop (the server, or the proxy) stood for the attempt's
  // own setup, on any version (AttemptSockets); false for a reused connection.
  bool tcpUp = false;
  long connects = 0;     // connections opened for it
  long httpVersion = 0;  // CURL_HTTP_VERSION_*, 0 before an answer
  long responseCode = 0;
  // The body's announced length (-1 when none) and what came in, before any decoding.
  std::int64_t contentLength = -1, sizeDownload = 0;
};

// What the handle of an attempt that ended with `code` knows about the failure.
TransferFailure gatherFailure(const Transfer& t, int code, const HandleFacts& h);

// Everything the retry policy needs about the attempt that ended with `code`.
AttemptFacts gatherFacts(const Transfer& t, int code, const HandleFacts& h);

// Whether the answer came over a multiplexed protocol (HTTP/2 or later); nullopt when
// the attempt got no answer.
std::optional<bool> answeredMultiplexed(int code, const HandleFacts& h);

// How long the TLS handshake of a connected attempt (a proxy's tunnel included) has been
// going on; zero before the TCP connection stands and once the handshake is done. Where
// libcurl gives no connect time yet, it counts from Attempt::tcpUpSeen.
Clock::duration handshakeTime(const Transfer& t, const HandleFacts& h, Clock::time_point now);

// Reads the handle's facts (CURLINFO).
HandleFacts readHandle(CURL* e);

}  // namespace vellix
