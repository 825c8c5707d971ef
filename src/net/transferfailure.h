#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vellix {

// What is known about a failed transfer, gathered from the handle after it ended.
struct TransferFailure {
  int code = 0;            // the CURLcode the transfer ended with
  int osErrno = 0;         // CURLINFO_OS_ERRNO
  std::string peer;        // "ip:port" (or "[v6]:port") of the server or proxy dialled
  std::string host;        // host name of the address requested
  std::string proxyHost;   // host of the proxy in use, "" when direct
  bool connected = false;  // TCP connection to the peer was established
  bool tlsDone = false;    // TLS handshake with the server completed
  long verifyResult = 0;   // certificate verification result of the TLS library
  long connectCode = 0;    // the proxy's answer to CONNECT, 0 when none
  bool answered = false;   // the status line of an answer had arrived
  bool headersDone = false;     // and all of its header lines
  std::size_t headerBytes = 0;  // header bytes handed over by libcurl
  std::string detail;      // libcurl's own message: only its OS error number is read
  // The time a connection's setup was given, for the text of a timeout; 0 when unknown.
  std::chrono::milliseconds setupLimit{0};
};

// The cause text of a failed transfer in nested "context: cause" form, lower case.
std::string describeFailure(const TransferFailure& failure);

// Whether trying again later may succeed (connection trouble, resets, cut-short bodies).
bool isTransient(const TransferFailure& failure);

// The standard reason phrase of an HTTP status code, "" when there is none.
std::string_view reasonPhrase(int code);

}  // namespace vellix
