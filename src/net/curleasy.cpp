#include "net/curleasy.h"

#include "net/curlcallbacks.h"

namespace vellix {
CURL* newEasy(Transfer& t, const EasySettings& s) {
  CURL* e = curl_easy_init();
  if (!e) return nullptr;
  std::string url = encodeForCurl(t.url);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  // The body as sent: the client decodes it itself (BodyDecoder), so that the end of a
  // gzip stream is checked whatever the library makes of a cut.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // A conditional GET sends its own lines besides the shared ones.
  if (!t.req.headers.empty() && !t.ownHeaders) {
    curl_slist* list = nullptr;
    auto add = [&list](const char* line) {
      curl_slist* l = curl_slist_append(list, line);
      if (!l) curl_slist_free_all(list);  // half a list would send a different request
      list = l;
      return l != nullptr;
    };
    bool ok = true;
    for (const curl_slist* h = s.headers; ok && h; h = h->next) ok = add(h->data);
    for (std::size_t i = 0; ok && i < t.req.headers.size(); ++i) ok = add(t.req.headers[i].c_str());
    if (!ok) {
      curl_easy_cleanup(e);
      return nullptr;
    }
    t.ownHeaders.reset(list);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.ownHeaders ? t.ownHeaders.get() : s.headers);
  curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  if (!t.referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, t.referer.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(t.at.http1Only
                                                                  ? CURL_HTTP_VERSION_1_1
                                                                  : CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, t.at.pipeWait ? 1L : 0L);
  // After meeting a connection the server was closing: a new connection, not a cached
  // one that may be closing too. FORBID_REUSE closes it once done, so that no later
  // request meets it as the server closes it in turn; it acts only as the transfer ends.
  // Such a retry asks for HTTP/1.1 alone (freshAttempt), so no other stream shares the
  // connection meanwhile. A page view asked for again gets a connection of its own the
  // same way.
  if (t.freshConnection || t.isHedge) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  } else if (t.newConnection) {
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  }
  // Over HTTP/2 the server sends a page view's answer ahead of image bytes: the highest
  // weight against the default one, so a page view gets 16 parts of the line to an image's
  // one while both are ready.
  curl_easy_setopt(e, CURLOPT_STREAM_WEIGHT, t.kind == HostQueue::Kind::PageView ? 256L : 16L);
  // libcurl before 8.5.0 can hand a transfer that may multiplex an HTTP/1.1 connection
  // that is still busy (see ConnectionLedger). It reuses a connection only for a transfer
  // of the same TLS settings, so the HTTP/1.1-only transfers name the same versions in
  // another way, which keeps their connections in a pool of their own and changes
  // nothing on the wire.
  const long maxTls = t.at.http1Only && s.poolsApart ? CURL_SSLVERSION_MAX_TLSv1_3
                                                     : CURL_SSLVERSION_MAX_DEFAULT;
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | maxTls);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!s.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, s.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, s.caFile.c_str());
  }
  if (!s.caDir.empty()) {
    curl_easy_setopt(e, CURLOPT_CAPATH, s.caDir.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, s.caDir.c_str());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count()));
  // The other address family is tried once the first has not connected in this long:
  // RFC 8305 asks for 150 to 250 ms; a little more, as a path's round trip stays under
  // it, so a working first family is never raced for nothing, and a broken one costs a
  // connection 300 ms once.
  curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
  // Probes on a connection idle for 30 s, then every 30 s: half the stall window (60 s),
  // so a peer that restarted, or a NAT that forgot the connection, answers the first
  // probe with a reset before the stall watch would wait it out, and an idle pooled
  // connection keeps its NAT entry. A peer that is simply gone is given up only after
  // the system's count of probes (nine on Linux); the stall watch ends that attempt.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  // A connection idle longer is not reused: the server has most likely closed it by then
  // (nginx after 75 s, most servers sooner), and meeting it costs a retry. Page views
  // and images keep every connection busy while a run lasts, so this bites only after a
  // pause (a throttle's), where a new connection costs one handshake.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // never wait for a resolver thread
  // Our own proxy choice, and never libcurl's reading of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.at.errbuf);
  return e;
}

TransferFailure gatherFailure(const Transfer& t, int code, const HandleFacts& h) {
  TransferFailure f;
  f.code = code;
  f.osErrno = static_cast<int>(h.osErrno);
  if (!h.primaryIp.empty() && h.primaryPort > 0) {
    f.peer = hostPort(h.primaryIp, h.primaryPort);
  } else if (!t.proxy.empty()) {
    f.peer = hostPort(t.proxyHost, t.proxyPort);
  } else {
    f.peer = hostPort(t.parts.host, t.parts.port);
  }
  f.host = t.parts.host;
  f.proxyHost = t.proxyHost;
  f.connected = h.connectTimeUs > 0 || h.tcpUp;
  f.tlsDone = h.appConnectTimeUs > 0 || t.at.requestSent || t.parts.scheme != "https";
  f.verifyResult = h.verifyResult;
  f.connectCode = h.connectCode;
  f.detail = t.at.errbuf;
  f.answered = t.at.status != 0;
  f.headersDone = t.at.headersDone;
  f.headerBytes = t.at.headerBytes;
  return f;
}

AttemptFacts gatherFacts(const Transfer& t, int code, const HandleFacts& h) {
  const Attempt& a = t.at;
  AttemptFacts f;
  f.abort = a.abort;
  f.abortCause = a.abortCause;
  if (code != CURLE_OK && a.abort == Abort::None) f.failure = gatherFailure(t, code, h);
  f.status = a.status;
  f.url = t.url;
  f.hasLocation = a.hasLocation;
  f.location = a.location;
  f.retryAfter = a.retryAfter;
  f.attempt = t.attempts;
  f.redirects = t.redirects;
  f.races = t.races;
  // A connection opened for it may have carried other transfers' answers too.
  std::uint64_t answers = 0;
  if (t.answersByPort) {
    auto it = t.answersByPort->find(a.localPort);
    if (it != t.answersByPort->end()) answers = it->second;
  }
  f.reused = a.requestSent && (h.connects == 0 || answers > (a.answered ? 1u : 0u));
  f.multiplexed = h.httpVersion >= CURL_HTTP_VERSION_2_0;
  if (code == CURLE_OK) {
    f.status = h.responseCode;
    f.contentLength = h.contentLength;
    f.bytesReceived = h.sizeDownload;
  }
  return f;
}

std::optional<bool> answeredMultiplexed(int code, const HandleFacts& h) {
  if (code != CURLE_OK || h.httpVersion == 0) return std::nullopt;
  return h.httpVersion >= CURL_HTTP_VERSION_2_0;
}

Clock::duration handshakeTime(const Transfer& t, const HandleFacts& h, Clock::time_point now) {
  if (h.appConnectTimeUs != 0 || t.at.requestSent) return Clock::duration::zero();
  if (h.connectTimeUs > 0) return now - (t.at.started + std::chrono::microseconds(h.connectTimeUs));
  if (h.tcpUp && t.at.tcpUpSeen) return now - *t.at.tcpUpSeen;
  return Clock::duration::zero();
}

HandleFacts readHandle(CURL* e) {
  HandleFacts h;
  char* ip = nullptr;
  curl_off_t connectTime = 0, appTime = 0, length = -1, got = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &h.osErrno);
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
  if (ip) h.primaryIp = ip;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &h.primaryPort);
  curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &h.verifyResult);
  curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &h.connectCode);
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &appTime);
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &h.connects);
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &h.httpVersion);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &h.responseCode);
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &got);
  h.connectTimeUs = connectTime;
  h.appConnectTimeUs = appTime;
  h.contentLength = length;
  h.sizeDownload = got;
  return h;
}

}  // namespace vellix
