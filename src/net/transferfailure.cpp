#include "net/transferfailure.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/syserror.h"

namespace vellix {
namespace {

std::string errnoText(int err, const char* fallback) {
  return err == 0 ? fallback : vellix::errnoText(err);
}

// libcurl's own bounds on an answer's header lines, far below the run's own: one line
// at most CURL_MAX_HTTP_HEADER, all of them at most 300 KiB (7.88 to 8.x). A line over
// the total is refused before it is handed over, so the lines that came in reach the
// total less one line.
constexpr std::size_t kCurlHeadersTotal = 300 * 1024;

bool headersTooLarge(const TransferFailure& f) {
  return f.answered && !f.headersDone &&
         f.headerBytes + CURL_MAX_HTTP_HEADER >= kCurlHeadersTotal;
}

// libcurl 8.6.0 and later refuse a header line over its bound with CURLE_TOO_LARGE
// (100); 7.88 gave CURLE_OUT_OF_MEMORY. Named by number: older headers lack the name.
constexpr int kCurleTooLarge = 100;

// The OS error of the first failure: libcurl's message keeps the first one ("OpenSSL
// SSL_read: Connection reset by peer, errno 104", "Recv failure: Connection reset by
// peer"), while CURLINFO_OS_ERRNO holds the last.
int firstErrno(const TransferFailure& f) {
  if (auto at = f.detail.find("errno "); at != std::string::npos) {
    int n = std::atoi(f.detail.c_str() + at + 6);
    if (n > 0) return n;
  }
  static const int known[] = {ECONNRESET, EPIPE, ETIMEDOUT, ECONNABORTED, ENETUNREACH,
                              EHOSTUNREACH, ECONNREFUSED};
  for (int err : known) {
    if (f.detail.find(std::strerror(err)) != std::string::npos) return err;
  }
  return f.osErrno;
}

std::string peerOf(const TransferFailure& f) {
  return f.peer.empty() ? f.host : f.peer;
}

// Failures while reaching the first hop name the proxy when there is one.
std::string dialContext(const TransferFailure& f) {
  return f.proxyHost.empty() ? "dial tcp " : "proxyconnect tcp: dial tcp ";
}

// " in 30s": how long a connection's setup was waited for, where that is known.
std::string within(const TransferFailure& f) {
  const long long ms = f.setupLimit.count();
  if (ms <= 0) return "";
  return " in " + (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
}

// The phase of a connection's setup that a timeout cut short, from what the attempt
// saw of it.
enum class SetupPhase { Dial, Tunnel, Handshake, Answer };

SetupPhase phaseOf(const TransferFailure& f) {
  if (!f.connected) return SetupPhase::Dial;
  // A tunnel stands once the proxy answered its CONNECT (any other answer fails it).
  if (!f.proxyHost.empty() && f.connectCode == 0 && !f.tlsDone) return SetupPhase::Tunnel;
  if (!f.tlsDone) return SetupPhase::Handshake;
  return SetupPhase::Answer;
}

std::string timeoutText(const TransferFailure& f) {
  switch (phaseOf(f)) {
    case SetupPhase::Dial:
      return dialContext(f) + peerOf(f) + ": i/o timeout";
    case SetupPhase::Tunnel:
      return "proxyconnect tcp: " + peerOf(f) +
             ": the proxy accepted the connection and never answered the tunnel request" +
             within(f);
    case SetupPhase::Handshake:
      // Through a proxy the peer dialled is the proxy, not the server of the handshake.
      return "tls: handshake with " + (f.proxyHost.empty() ? peerOf(f) : f.host) +
             ": the server accepted the connection and never finished the TLS handshake" +
             within(f);
    case SetupPhase::Answer:
      break;
  }
  return "read tcp " + peerOf(f) + ": i/o timeout";
}

std::string verifyText(const TransferFailure& f) {
  std::string cause;
  // A chain that fails ends the handshake with the TLS library's own result. One that
  // passes is followed by libcurl's check of the host name, which leaves the result
  // libcurl set before the handshake (1, "not verified yet", 7.88 to 8.x) when the name
  // does not match; 62 is the TLS library's own name check.
  switch (f.verifyResult) {
    case 0:
    case 1:
    case 62:
      cause = "certificate is not valid for " + f.host;
      break;
    case 9:   // not yet valid
    case 10:  // expired
      cause = "certificate has expired or is not yet valid";
      break;
    case 2:   // issuer unknown
    case 18:  // self-signed leaf
    case 19:  // self-signed root in chain
    case 20:  // no local issuer
    case 21:  // cannot verify leaf signature
      cause = "certificate signed by unknown authority";
      break;
    case 23:
      cause = "certificate has been revoked";
      break;
    default:
      cause = "certificate not trusted (verification error " + std::to_string(f.verifyResult) + ")";
  }
  return "tls: failed to verify certificate: x509: " + cause;
}

}  // namespace

std::string describeFailure(const TransferFailure& f) {
  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_OK:
      return "no error";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dial tcp: lookup " + f.host + ": no such host";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "proxyconnect tcp: dial tcp: lookup " + f.proxyHost + ": no such host";
    case CURLE_COULDNT_CONNECT:
      return dialContext(f) + peerOf(f) + ": connect: " + errnoText(f.osErrno, "connection failed");
    case CURLE_OPERATION_TIMEDOUT:
      return timeoutText(f);
    case CURLE_PEER_FAILED_VERIFICATION:
      return verifyText(f);
    case CURLE_SSL_CACERT_BADFILE:
      return "tls: cannot load the trusted root certificates";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
      return "tls: handshake with " + peerOf(f) + " failed";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (headersTooLarge(f)) return "server response headers too large";
      if (!f.proxyHost.empty() && f.connectCode != 0 && f.connectCode != 200) {
        return "proxyconnect tcp: proxy answered " + std::to_string(f.connectCode) +
               " to the tunnel request";
      }
      // The direction is the one libcurl failed in; the cause is the first OS error,
      // since the teardown's close-notify on a dead socket overwrites it with EPIPE.
      return (f.code == CURLE_RECV_ERROR ? "read tcp " : "write tcp ") + peerOf(f) + ": " +
             errnoText(firstErrno(f), "connection lost");
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_GOT_NOTHING:
      return "server closed the connection before answering";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return f.answered ? "unexpected EOF" : "http2: stream reset by the server";
    case CURLE_BAD_CONTENT_ENCODING:
      return "gzip: invalid compressed body";
    case CURLE_WEIRD_SERVER_REPLY:
      return "malformed http response";
    case CURLE_URL_MALFORMAT:
      return "invalid url";
    case CURLE_OUT_OF_MEMORY:
      // libcurl before 8.6.0 refuses a header line above its compiled-in size this way.
      return f.answered && !f.headersDone ? "server response header line too long"
                                          : "out of memory";
    case CURLE_PROXY:
      return "proxyconnect tcp: proxy handshake failed";
    case CURLE_FAILED_INIT:
      // A running transfer ends so when libcurl handed its request to a connection that
      // the server had closed already (a handle that could not be made fails earlier).
      return "server closed the connection before the request was sent";
    default:
      if (f.code == kCurleTooLarge) {
        return headersTooLarge(f) ? "server response headers too large"
                                  : "server response header line too long";
      }
      return "transfer failed (curl code " + std::to_string(f.code) + ")";
  }
}

TransportEnd transportEnd(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OK:
      return TransportEnd::Whole;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportEnd::TimedOut;
    case CURLE_SEND_ERROR:
      return TransportEnd::SendFailed;
    case CURLE_RECV_ERROR:    // libcurl versions report the one event in these ways
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2_STREAM:
      return TransportEnd::Lost;
    case CURLE_FAILED_INIT:  // libcurl's "send: no filter connected"
    case CURLE_HTTP2:
    case CURLE_GOT_NOTHING:
      return TransportEnd::Gone;
    case CURLE_UNSUPPORTED_PROTOCOL:  // "Received HTTP/0.9 when not allowed"
    case CURLE_WEIRD_SERVER_REPLY:
      return TransportEnd::NotHttp;
    default:
      return TransportEnd::Other;
  }
}

int timedOutCode() {
  return CURLE_OPERATION_TIMEDOUT;
}

bool isTransient(const TransferFailure& f) {
  switch (static_cast<CURLcode>(f.code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    case CURLE_FAILED_INIT:
      // Seen when an HTTP/2 connection is reset while further streams wait to use it:
      // those end before they were sent, and a fresh attempt gets a fresh connection.
      return true;
    case CURLE_RECV_ERROR:
      if (headersTooLarge(f)) return false;
      // A proxy that refused the tunnel with 4xx will refuse it again; any other CONNECT
      // answer (200 for a tunnel this transfer opened, 0 for a reused one) says nothing.
      return f.connectCode < 400 || f.connectCode >= 500;
    default:
      return false;
  }
}

std::string_view reasonPhrase(int code) {
  struct Entry {
    int code;
    const char* text;
  };
  static const Entry table[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Entry& e : table) {
    if (e.code == code) return e.text;
  }
  return "";
}

}  // namespace vellix
