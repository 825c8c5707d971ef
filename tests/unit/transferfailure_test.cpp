/*
 * Pins how a failed libcurl transfer is put into words and sorted into kinds. Each row of the
 * first table fills a TransferFailure with what an attempt saw, then checks the text from
 * describeFailure and the verdict of isTransient on the same facts. The later tests map bare
 * result codes to a TransportEnd and HTTP statuses to reason phrases. No transfer is run: the
 * facts are set by hand, so a broken tunnel or a half-done handshake needs no server.
 */
#include "net/transferfailure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vellix {
namespace {

// libcurl's text for a reset read under OpenSSL, with this system's errno number
// and wording (ECONNRESET is 104 on Linux, 54 on macOS and the BSDs).
const std::string kSslReadReset = std::string("OpenSSL SSL_read: ") +
                                  std::strerror(ECONNRESET) + ", errno " +
                                  std::to_string(ECONNRESET);

// The common base of the rows: a direct connection with no proxy named and the other fields at
// their defaults. With a timeout code and nothing else it must read as a dial timeout, so the rows
// count on connected being false until set.
TransferFailure failure(CURLcode code) {
  TransferFailure f;
  f.code = code;
  f.peer = "127.0.0.1:443";
  f.host = "library.example";
  return f;
}

TEST(TransferFailure, CausesReadLikeTheirPlatformCounterparts) {
  struct Case {
    TransferFailure f;
    const char* text;
    bool transient;
  };
  // The edit is made on a fresh copy returned by value, so no row sees another's changes. The
  // parameter is generic because each lambda has a type of its own.
  auto with = [](CURLcode code, auto&& change) {
    TransferFailure f = failure(code);
    change(f);
    return f;
  };
  const Case cases[] = {
      {with(CURLE_COULDNT_CONNECT, [](auto& f) { f.osErrno = ECONNREFUSED; }),
       "dial tcp 127.0.0.1:443: connect: connection refused", true},
      {with(CURLE_COULDNT_CONNECT,
            [](auto& f) {
              f.osErrno = ECONNREFUSED;
              // Naming a proxy makes this a failed dial of the proxy: the text gains the
              // proxyconnect prefix, and peer has to hold the proxy's address.
              f.proxyHost = "127.0.0.1";
              f.peer = "127.0.0.1:1";
            }),
       "proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused", true},
      {with(CURLE_COULDNT_CONNECT, [](auto& f) { f.osErrno = ENETUNREACH; }),
       "dial tcp 127.0.0.1:443: connect: network is unreachable", true},
      {failure(CURLE_COULDNT_RESOLVE_HOST), "dial tcp: lookup library.example: no such host", true},
      {with(CURLE_COULDNT_RESOLVE_PROXY, [](auto& f) { f.proxyHost = "proxy.example"; }),
       "proxyconnect tcp: dial tcp: lookup proxy.example: no such host", true},
      {failure(CURLE_OPERATION_TIMEDOUT), "dial tcp 127.0.0.1:443: i/o timeout", true},
      {with(CURLE_OPERATION_TIMEDOUT, [](auto& f) { f.connected = true; }),
       "tls: handshake with 127.0.0.1:443: the server accepted the connection and never "
       "finished the TLS handshake",
       true},
      // The phase that ran out of time is told by what the attempt saw, whatever libcurl's
      // message says (7.88 and 8.x word these differently).
      {with(CURLE_OPERATION_TIMEDOUT,
            [](auto& f) {
              // This flag outweighs the detail text, which alone would suggest a failed dial. The
              // limit of 30 seconds adds the closing "in 30s"; the row before sets none and its
              // text ends without a time.
              f.connected = true;
              f.detail = "Connection timed out after 30001 milliseconds";
              f.setupLimit = std::chrono::seconds(30);
            }),
       "tls: handshake with 127.0.0.1:443: the server accepted the connection and never "
       "finished the TLS handshake in 30s",
       true},
      {with(CURLE_OPERATION_TIMEDOUT,
            [](auto& f) {
              f.proxyHost = "127.0.0.1";
              f.peer = "127.0.0.1:3128";
              f.connected = true;
              // A 200 to CONNECT means that the tunnel stood, so the handshake is with the host
              // behind the proxy and the text names library.example, not the peer. The limit below
              // is no whole number of seconds and is printed as 1500ms.
              f.connectCode = 200;
              f.setupLimit = std::chrono::milliseconds(1500);
            }),
       "tls: handshake with library.example: the server accepted the connection and never "
       "finished the TLS handshake in 1500ms",
       true},
      {with(CURLE_OPERATION_TIMEDOUT,
            [](auto& f) {
              f.proxyHost = "127.0.0.1";
              f.peer = "127.0.0.1:3128";
              // Connected but without a connectCode: the proxy's answer to CONNECT is still
              // awaited, so the text speaks of the tunnel request and not of TLS.
              f.connected = true;
              f.setupLimit = std::chrono::seconds(30);
            }),
       "proxyconnect tcp: 127.0.0.1:3128: the proxy accepted the connection and never "
       "answered the tunnel request in 30s",
       true},
      {with(CURLE_OPERATION_TIMEDOUT,
            [](auto& f) {
              f.proxyHost = "127.0.0.1";
              f.peer = "127.0.0.1:3128";
              // With connected left unset this is a dial that timed out, even though the detail
              // speaks of CONNECT. The dial text names no time, although a limit is given.
              f.detail = "Proxy CONNECT aborted due to timeout";
              f.setupLimit = std::chrono::seconds(30);
            }),
       "proxyconnect tcp: dial tcp 127.0.0.1:3128: i/o timeout", true},
      {with(CURLE_OPERATION_TIMEDOUT,
            [](auto& f) {
              f.detail = "SSL connection timeout";
              f.setupLimit = std::chrono::seconds(30);
            }),
       "dial tcp 127.0.0.1:443: i/o timeout", true},
      {with(CURLE_OPERATION_TIMEDOUT,
            [](auto& f) {
              f.connected = true;
              // With TLS done the setup is over, so the timeout belongs to reading.
              f.tlsDone = true;
            }),
       "read tcp 127.0.0.1:443: i/o timeout", true},
      {with(CURLE_RECV_ERROR, [](auto& f) { f.osErrno = ECONNRESET; }),
       "read tcp 127.0.0.1:443: connection reset by peer", true},
      // A tunnel of its own (CONNECT 200) reset mid-body: libcurl's teardown left EPIPE.
      {with(CURLE_RECV_ERROR,
            [](auto& f) {
              f.proxyHost = "127.0.0.1";
              // The 200 keeps the proxyconnect prefix away, as the tunnel's setup had succeeded.
              // The reset has to be recognised from the detail, since osErrno names a broken pipe.
              f.connectCode = 200;
              f.osErrno = EPIPE;
              f.detail = kSslReadReset;
            }),
       "read tcp 127.0.0.1:443: connection reset by peer", true},
      {with(CURLE_RECV_ERROR,
            [](auto& f) {
              f.osErrno = EPIPE;
              f.detail = "Recv failure: Connection reset by peer";
            }),
       "read tcp 127.0.0.1:443: connection reset by peer", true},
      {with(CURLE_SEND_ERROR,
            [](auto& f) {
              f.osErrno = EPIPE;
              // Here the detail agrees with EPIPE, so the broken pipe stands, and the send code
              // gives "write" in place of "read".
              f.detail = "Send failure: Broken pipe";
            }),
       "write tcp 127.0.0.1:443: broken pipe", true},
      {with(CURLE_RECV_ERROR,
            [](auto& f) {
              f.proxyHost = "127.0.0.1";
              // A refused tunnel is judged by the proxy's status: 503 counts as transient, the 403
              // of the next row does not.
              f.connectCode = 503;
            }),
       "proxyconnect tcp: proxy answered 503 to the tunnel request", true},
      {with(CURLE_RECV_ERROR,
            [](auto& f) {
              f.proxyHost = "127.0.0.1";
              f.connectCode = 403;
            }),
       "proxyconnect tcp: proxy answered 403 to the tunnel request", false},
      // libcurl's own bound on all header lines (300 KiB): the lines handed over come
      // within one line's bound of it.
      {with(CURLE_RECV_ERROR,
            [](auto& f) {
              f.answered = true;
              // 300 KiB is 307200 bytes, and 297000 is near enough to count as that bound: the
              // receive error is then told as oversized headers and is not transient.
              f.headerBytes = 297000;
            }),
       "server response headers too large", false},
      {with(CURLE_RECV_ERROR,
            [](auto& f) {
              f.answered = true;
              // Far below the bound, the same code on an answered request is an ordinary reset.
              f.headerBytes = 2000;
              f.osErrno = ECONNRESET;
            }),
       "read tcp 127.0.0.1:443: connection reset by peer", true},
      {with(static_cast<CURLcode>(100),  // CURLE_TOO_LARGE, libcurl 8.6.0 and later
            [](auto& f) {
              f.answered = true;
              // So few bytes cannot have reached the bound on all lines, so a single line is
              // blamed. The next row has the same code with 297000 bytes and blames the headers as
              // a whole.
              f.headerBytes = 400;
            }),
       "server response header line too long", false},
      {with(static_cast<CURLcode>(100),
            [](auto& f) {
              f.answered = true;
              f.headerBytes = 297000;
            }),
       "server response headers too large", false},
      {failure(CURLE_PARTIAL_FILE), "unexpected EOF", true},
      {with(CURLE_HTTP2_STREAM, [](auto& f) { f.answered = true; }), "unexpected EOF", true},
      {failure(CURLE_HTTP2_STREAM), "http2: stream reset by the server", true},
      {with(CURLE_PEER_FAILED_VERIFICATION, [](auto& f) { f.verifyResult = 20; }),
       "tls: failed to verify certificate: x509: certificate signed by unknown authority", false},
      {with(CURLE_PEER_FAILED_VERIFICATION, [](auto& f) { f.verifyResult = 10; }),
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid",
       false},
      // The chain was good and the host name did not match: libcurl's own check (the
      // result it set before the handshake stays), or the TLS library's (62).
      {with(CURLE_PEER_FAILED_VERIFICATION, [](auto& f) { f.verifyResult = 1; }),
       "tls: failed to verify certificate: x509: certificate is not valid for library.example",
       false},
      {with(CURLE_PEER_FAILED_VERIFICATION, [](auto& f) { f.verifyResult = 62; }),
       "tls: failed to verify certificate: x509: certificate is not valid for library.example",
       false},
      // A running transfer handed to an HTTP/2 connection the server had closed.
      {failure(CURLE_FAILED_INIT), "server closed the connection before the request was sent",
       true},
      {failure(CURLE_BAD_CONTENT_ENCODING), "gzip: invalid compressed body", false},
      {with(CURLE_OUT_OF_MEMORY, [](auto& f) { f.answered = true; }),
       "server response header line too long", false},
  };
  for (const Case& c : cases) {
    // The expected text labels the row, as a failed isTransient check would otherwise show only
    // true against false.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describeFailure(c.f), c.text);
    EXPECT_EQ(isTransient(c.f), c.transient);
  }
}

// The one place libcurl's result codes are read for the rules above the runner: each
// code that a rule tells apart lands in its kind, the rest in Other.
TEST(TransferFailure, TransportEndOfEachCode) {
  struct Case {
    CURLcode code;
    TransportEnd end;
  };
  // Two HTTP/2 codes part ways here: CURLE_HTTP2_STREAM counts as Lost, like a cut body, while
  // CURLE_HTTP2 counts as Gone, like a connection that gave nothing.
  const Case cases[] = {
      {CURLE_OK, TransportEnd::Whole},
      {CURLE_OPERATION_TIMEDOUT, TransportEnd::TimedOut},
      {CURLE_SEND_ERROR, TransportEnd::SendFailed},
      {CURLE_RECV_ERROR, TransportEnd::Lost},
      {CURLE_PARTIAL_FILE, TransportEnd::Lost},
      {CURLE_HTTP2_STREAM, TransportEnd::Lost},
      {CURLE_FAILED_INIT, TransportEnd::Gone},
      {CURLE_HTTP2, TransportEnd::Gone},
      {CURLE_GOT_NOTHING, TransportEnd::Gone},
      {CURLE_UNSUPPORTED_PROTOCOL, TransportEnd::NotHttp},
      {CURLE_WEIRD_SERVER_REPLY, TransportEnd::NotHttp},
      {CURLE_COULDNT_CONNECT, TransportEnd::Other},
      {CURLE_PEER_FAILED_VERIFICATION, TransportEnd::Other},
      {CURLE_ABORTED_BY_CALLBACK, TransportEnd::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(curl_easy_strerror(c.code));
    EXPECT_EQ(transportEnd(c.code), c.end);
    // failed() must agree with transportEnd: of these rows only CURLE_OK is no failure.
    EXPECT_EQ(failure(c.code).failed(), c.end != TransportEnd::Whole);
  }
  // The code that timedOutCode() hands out has to read back as a timeout, or the two functions
  // would disagree.
  EXPECT_EQ(transportEnd(timedOutCode()), TransportEnd::TimedOut);
}

TEST(TransferFailure, ReasonPhrases) {
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(429), "Too Many Requests");
  EXPECT_EQ(reasonPhrase(503), "Service Unavailable");
  // A status without a known phrase gives an empty string, not a made-up one.
  EXPECT_EQ(reasonPhrase(599), "");
}

}  // namespace
}  // namespace vellix
