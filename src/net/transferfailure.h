#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vellix {

// How an attempt's transport ended, as the rules above the runner ask it: the runner's
// result code read here, at the boundary, and nowhere else.
enum class TransportEnd {
  Whole,       // the transport saw the answer through to its end
  TimedOut,    // a time limit ran out: the connection's setup, or the client's own
  SendFailed,  // the connection was closed under the request's own writes
  Lost,        // the connection or stream was lost under the answer or before it (a
               // receive error, a partial body, an HTTP/2 stream error)
  Gone,        // the connection was gone before the answer (no filter connected, a
               // GOAWAY that left the stream out, a refused stream, nothing at all)
  NotHttp,     // an answer that is not HTTP, or HTTP that makes no sense
  Other,
};
TransportEnd transportEnd(int code);

// The result code of an attempt the client ended itself for taking too long.
int timedOutCode();

// What is known about a failed transfer, gathered from the handle after it ended.
struct TransferFailure {
  int code = 0;            // the runner's result code (a CURLcode); 0 for none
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

  bool failed() const { return transportEnd(code) != TransportEnd::Whole; }
};


// The cause text of a failed transfer in nested "context: cause" form, lower case.
std::string describeFailure(const TransferFailure& failure);

// Whether trying again later may succeed (connection trouble, resets, cut-short bodies).
bool isTransient(const TransferFailure& failure);

// The standard reason phrase of an HTTP status code, "" when there is none.
std::string_view reasonPhrase(int code);

}  // namespace vellix
