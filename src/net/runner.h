#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/hostqueue.h"

// The seam between the client's loop and what runs its attempts: values both ways. The
// loop says what an attempt asks for (AttemptAsk); the runner tells what happens to it
// (AttemptEvents while it runs, HandleFacts and EndedAttempt after). Only the runner over
// libcurl (curlrunner.h) knows of libcurl's handles.
namespace vellix {

// The connection an attempt asks for.
enum class ConnectionChoice {
  Shared,   // an open connection to its host that fits, or a new one that stays for others
  New,      // a new connection, which stays for others after it
  Private,  // a new connection of its own, closed after it
};

// What every attempt of one client shares.
struct RunnerSettings {
  // Setting up a connection may take this long: ClientOptions::connectTimeout, always.
  std::chrono::milliseconds connectTimeout{};
  std::string caFile, caDir;  // SSL_CERT_FILE, SSL_CERT_DIR
  std::string userAgent;
  // HTTP/1.1-only attempts get connections that the multiplexing ones never match (see
  // the curl runner's handle set-up); off only in tests of the crossing guard.
  bool poolsApart = true;
};

// Names one attempt: its transfer's id and the attempt's serial (Attempt::serial), which
// the client never gives twice.
struct AttemptKey {
  HostQueue::Id id = 0;
  std::uint64_t serial = 0;
};

// What one attempt asks for.
struct AttemptAsk {
  AttemptKey key;
  std::string url;      // the current hop
  std::string referer;  // "" for none
  std::string proxy;    // "" direct
  std::string hostKey;  // its host's HostQueue key
  std::vector<std::string> headers;  // the request's own lines, besides the shared ones
  bool http1Only = false;  // HTTP/1.1 alone; else HTTP/2 where the server picks it
  bool pipeWait = false;   // may wait for a connection being opened, to multiplex on it
  ConnectionChoice connection = ConnectionChoice::Shared;
  int weight = 16;        // its HTTP/2 stream's weight, 1 to 256
  bool pageView = false;  // may take the host's connection opened ahead (see openAhead)
};

// The connection a request is about to go out on.
struct SentOn {
  std::string localIp;
  int localPort = 0;
  std::string peerIp;
  int peerPort = 0;
};

// Where a runner hands what comes in for a running attempt, as it comes, from inside
// perform(). Each returns false when the attempt must end: the runner then ends it.
class AttemptEvents {
 public:
  virtual ~AttemptEvents() = default;
  // Its request is about to go out on `on`; false holds it back.
  virtual bool sending(const AttemptKey& key, const SentOn& on) = 0;
  // One header line of an answer as it came, its line end included.
  virtual bool headerLine(const AttemptKey& key, std::string_view line) = 0;
  // Body bytes as they came, before any content decoding.
  virtual bool bodyBytes(const AttemptKey& key, std::string_view bytes) = 0;
};

// What the runner knows of an attempt, read at once so that the rules above are the
// same for a real attempt and a played one.
struct HandleFacts {
  long osErrno = 0;
  std::string primaryIp;
  long primaryPort = 0;
  long verifyResult = 0;
  long connectCode = 0;  // a proxy's answer to CONNECT
  // When the connection stood and its handshake was done, from the attempt's start; 0
  // until then. libcurl 8 reports both only once the whole connection is up, proxy tunnel
  // and TLS included; 7.88 reports the first as soon as TCP is up.
  std::int64_t connectTimeUs = 0, appConnectTimeUs = 0;
  // A TCP connection to the first hop (the server, or the proxy) stood for the attempt's
  // own setup, on any version (AttemptSockets); false for a reused connection.
  bool tcpUp = false;
  long connects = 0;   // connections opened for it
  int httpMajor = 0;   // of the answer: 1, 2 or 3; 0 before an answer
  long responseCode = 0;
  // The body's announced length (-1 when none) and what came in, before any decoding.
  std::int64_t contentLength = -1, sizeDownload = 0;
  std::string errorText;  // the runner's own message for a failure, "" for none
};

// An attempt that ended, and the result code it ended with: the runner's, read only
// through transferfailure.h.
struct EndedAttempt {
  AttemptKey key;
  int code = 0;
};

// What runs the client's attempts: the one place that drives libcurl's multi interface
// (curlRunner), or a play of answers for tests. A runner tells of an attempt only through
// its AttemptEvents, facts() and ended(); the client's loop asks it nothing else.
class Runner {
 public:
  virtual ~Runner() = default;

  // Starts the attempt `ask`, which tells `events` what comes in for it; false when it
  // cannot (no memory).
  virtual bool add(const AttemptAsk& ask, const RunnerSettings& settings,
                   AttemptEvents& events) = 0;
  // Stops the attempt `serial` (ended or not) and frees what the runner held for it.
  virtual void remove(std::uint64_t serial) = 0;
  // Moves every attempt on as far as the network lets it, without waiting.
  virtual void perform() = 0;
  // The attempts that ended since the last call, in the order they ended.
  virtual std::vector<EndedAttempt> ended() = 0;
  // Waits at most `timeoutMs` for the network to have something for perform().
  virtual void poll(int timeoutMs) = 0;
  // What the runner knows now of the running attempt `serial`; empty facts for another.
  virtual HandleFacts facts(std::uint64_t serial) const = 0;
  // Whether one of the host's connections has lost packets so far (see HostSockets).
  virtual bool sawLoss(const std::string& hostKey) const = 0;
  // Holds the receive window of each of the host's connections, open now or later, to
  // about `bytes` (see HostQueue::receiveWindow).
  virtual void limitReceive(const std::string& hostKey, std::size_t bytes) = 0;
  // Opens a TCP connection to a numeric address of the host for its next page view (see
  // ConnectionAhead), unless one is open already; false where it cannot hand one over.
  virtual bool openAhead(const std::string& hostKey, const std::string& ip, long port) {
    (void)hostKey, (void)ip, (void)port;
    return false;
  }
};

}  // namespace vellix
