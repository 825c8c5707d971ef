#include "net/curleasy.h"

#include <string>
#include <vector>

#include "net/curlcallbacks.h"
#include "net/url.h"

namespace vellix {
namespace {

// The shared lines and the request's own in one list; nullptr when libcurl has no memory
// left, as half a list would send a different request.
curl_slist* headerList(const curl_slist* shared, const std::vector<std::string>& own) {
  curl_slist* list = nullptr;
  auto add = [&list](const char* line) {
    curl_slist* l = curl_slist_append(list, line);
    if (!l) curl_slist_free_all(list);
    list = l;
    return l != nullptr;
  };
  for (const curl_slist* h = shared; h; h = h->next) {
    if (!add(h->data)) return nullptr;
  }
  for (const std::string& line : own) {
    if (!add(line.c_str())) return nullptr;
  }
  return list;
}

void setConnection(CURL* e, const AttemptAsk& ask) {
  const long version = ask.http1Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS;
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, version);
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, ask.pipeWait ? 1L : 0L);
  // A private connection is new and closed once done (FORBID_REUSE acts only as the
  // transfer ends), so that no later request meets it as the server closes it in turn.
  if (ask.connection != ConnectionChoice::Shared) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (ask.connection == ConnectionChoice::Private) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_STREAM_WEIGHT, static_cast<long>(ask.weight));
}

void setTls(CURL* e, const AttemptAsk& ask, const RunnerSettings& s) {
  // libcurl before 8.5.0 can hand a transfer that may multiplex an HTTP/1.1 connection
  // that is still busy (see ConnectionLedger). It reuses a connection only for a transfer
  // of the same TLS settings, so the HTTP/1.1-only transfers name the same versions in
  // another way, which keeps their connections in a pool of their own and changes
  // nothing on the wire.
  const long maxTls = ask.http1Only && s.poolsApart ? CURL_SSLVERSION_MAX_TLSv1_3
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
}

void setTimes(CURL* e, const RunnerSettings& s) {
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
}

void setCallbacks(EasyHandle& h) {
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_PRIVATE, &h);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &h);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
}

}  // namespace

EasyHandle::~EasyHandle() {
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(ownHeaders);
}

bool newEasy(EasyHandle& h, const AttemptAsk& ask, const RunnerSettings& s,
             const curl_slist* shared) {
  // A conditional GET sends its own lines besides the shared ones.
  if (!ask.headers.empty()) {
    h.ownHeaders = headerList(shared, ask.headers);
    if (!h.ownHeaders) return false;
  }
  CURL* e = h.easy = curl_easy_init();
  if (!e) return false;
  std::string url = encodeForCurl(ask.url);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  // The body as sent: the client decodes it itself (BodyDecoder), so that the end of a
  // gzip stream is checked whatever the library makes of a cut.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.ownHeaders ? h.ownHeaders : shared);
  curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  if (!ask.referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, ask.referer.c_str());
  setConnection(e, ask);
  setTls(e, ask, s);
  setTimes(e, s);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // never wait for a resolver thread
  // Our own proxy choice, and never libcurl's reading of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, ask.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  setCallbacks(h);
  return true;
}

HandleFacts readHandle(const EasyHandle& handle) {
  CURL* e = handle.easy;
  HandleFacts h;
  long version = 0;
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
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &h.responseCode);
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &got);
  h.connectTimeUs = connectTime;
  h.appConnectTimeUs = appTime;
  h.contentLength = length;
  h.sizeDownload = got;
  h.httpMajor = version >= CURL_HTTP_VERSION_3     ? 3
                : version >= CURL_HTTP_VERSION_2_0 ? 2
                : version != 0                     ? 1
                                                   : 0;
  h.errorText = handle.errbuf;
  return h;
}

}  // namespace vellix
