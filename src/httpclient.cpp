#include "httpclient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ascii.h"
#include "neterrors.h"
#include "proxy.h"
#include "syserror.h"

namespace vellix {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxHeaderBytes = 10485760;
constexpr int kMaxRedirects = 10;
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr long kConnectTimeoutMs = 30000;
constexpr const char* kUserAgent = "vellix/0.1.0";

// The scheme of an address, lower case, or "" when it has none (a relative address).
std::string schemeOf(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (std::size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return asciiLower(url.substr(0, i));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return "";
    }
  }
  return "";
}

// libcurl refuses blanks, control characters and raw non-ASCII bytes in an address;
// those are sent percent-encoded, as a browser would.
std::string encodeForCurl(std::string_view url) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Where the authority of an absolute address starts and ends.
std::pair<std::size_t, std::size_t> authorityOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {std::string_view::npos, std::string_view::npos};
  std::size_t begin = sep + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  return {begin, end};
}

std::string maskPassword(const std::string& url) {
  auto [begin, end] = authorityOf(url);
  if (begin == std::string::npos) return url;
  auto at = url.rfind('@', end);
  if (at == std::string::npos || at < begin) return url;
  auto colon = url.find(':', begin);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// The previous address as sent in "Referer": without user information and fragment.
std::string refererOf(const std::string& url) {
  std::string r = url.substr(0, url.find('#'));
  auto [begin, end] = authorityOf(r);
  if (begin == std::string::npos) return r;
  auto at = r.rfind('@', end);
  if (at != std::string::npos && at >= begin) r.erase(begin, at + 1 - begin);
  return r;
}

bool isRedirect(long s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

bool isRetryableStatus(long s) {
  return s == 408 || s == 425 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
}

// "Retry-After" as seconds or as an HTTP date.
std::optional<milliseconds> parseRetryAfter(std::string_view value) {
  value = trimBlanks(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value.size() > 9) return milliseconds(std::chrono::hours(24 * 365));
    return milliseconds(std::stoll(std::string(value)) * 1000);
  }
  time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) return std::nullopt;
  time_t now = std::time(nullptr);
  return milliseconds(when > now ? (when - now) * 1000 : 0);
}

std::string durationText(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string hostPort(std::string host, long port) {
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

struct UrlParts {
  std::string scheme, host;  // host without IPv6 brackets
  long port = 0;
};

// Parses an http(s) address; the error is the cause text.
Result<UrlParts> splitUrl(const std::string& url) {
  UrlParts p;
  p.scheme = schemeOf(url);
  if (p.scheme != "http" && p.scheme != "https") {
    return {{}, Error("unsupported protocol scheme \"" + p.scheme + "\"")};
  }
  auto [authBegin, authEnd] = authorityOf(url);
  if (authBegin == authEnd) return {{}, Error("no host in request url")};
  CURLU* u = curl_url();
  std::string encoded = encodeForCurl(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, encoded.c_str(), 0);
  char* host = nullptr;
  char* port = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  Error err;
  if (rc == CURLUE_NO_HOST) {
    err = Error("no host in request url");
  } else if (rc != CURLUE_OK) {
    err = Error("invalid url");
  } else {
    p.host = host;
    if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
    p.port = std::atol(port);
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (err) return {{}, err};
  return {p, {}};
}

// Resolves `location` against `base`; the error is the cause text.
Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string b = encodeForCurl(base);
  std::string l = encodeForCurl(location);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, l.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  Result<std::string> r;
  if (rc == CURLUE_OK) {
    r.value = out;
  } else {
    std::string scheme = schemeOf(location);
    if (!scheme.empty() && scheme != "http" && scheme != "https") {
      r.err = Error("unsupported protocol scheme \"" + scheme + "\"");
    } else {
      r.err = Error("failed to parse Location header \"" + location + "\"");
    }
  }
  curl_free(out);
  curl_url_cleanup(u);
  return r;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string getContext(const std::string& url) {
  return "Get " + maskPassword(url);
}

namespace {

enum class Abort { None, HeaderLimit, BodyLimit, FileFailed, Stall, Handshake };

struct Transfer {
  GetRequest req;
  std::string url;  // the current hop
  std::string referer;
  UrlParts parts;
  std::string hostKey;
  std::string proxy;  // "" direct
  std::string proxyHost;
  long proxyPort = 0;
  int redirects = 0;
  int attempts = 0;
  bool waiting = false;  // for a retry timer
  Clock::time_point retryAt;

  // One attempt.
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  long status = 0;
  std::string statusText;
  bool h2 = false;
  std::string location;
  bool hasLocation = false;
  std::string retryAfter;
  std::size_t headerBytes = 0;
  bool requestSent = false;
  Clock::time_point started;
  Clock::time_point lastByte;
  Abort abort = Abort::None;
  std::string abortCause;
  std::string body;
  int fd = -1;
  bool fileDirty = false;
  Progress* progress = nullptr;

  // resume: the answer's validators, and the request's own header list when it
  // carries extra headers.
  std::string etag, lastModified;
  curl_slist* ownHeaders = nullptr;
  ~Transfer() { curl_slist_free_all(ownHeaders); }
};

struct Host {
  int limit = 1;
  int inFlight = 0;
  std::deque<Transfer*> queue;
  // The host answered over HTTP/1.x: one connection carries one transfer at a time.
  bool serial = false;
};

// The outcome of one attempt, before retries are considered.
struct AttemptResult {
  enum Kind { Final, Redirect, Transient } kind = Final;
  Error cause;  // a failed request (no status)
  std::string next;
  std::optional<milliseconds> retryAfter;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  t->lastByte = Clock::now();
  t->headerBytes += len;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->abort = Abort::HeaderLimit;
    t->abortCause =
        "server response headers exceeded " + std::to_string(kMaxHeaderBytes) + " bytes";
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (a 1xx answer is followed by the real one).
    auto sp = line.find(' ');
    std::string_view version = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    t->status = std::atol(std::string(rest.substr(0, 3)).c_str());
    t->h2 = version.substr(0, 7) != "HTTP/1." && version != "HTTP/1";
    if (t->h2) {
      std::string_view reason = reasonPhrase(static_cast<int>(t->status));
      t->statusText = std::to_string(t->status);
      if (!reason.empty()) t->statusText += " " + std::string(reason);
    } else {
      t->statusText = std::string(rest);
    }
    t->location.clear();
    t->hasLocation = false;
    t->retryAfter.clear();
    t->etag.clear();  // resume
    t->lastModified.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trimBlanks(line.substr(colon + 1));
  if (equalsIgnoreCase(name, "location")) {
    t->location = std::string(value);
    t->hasLocation = !value.empty();
  } else if (equalsIgnoreCase(name, "retry-after")) {
    t->retryAfter = std::string(value);
  } else if (equalsIgnoreCase(name, "etag")) {  // resume
    t->etag = std::string(value);
  } else if (equalsIgnoreCase(name, "last-modified")) {
    t->lastModified = std::string(value);
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  t->lastByte = Clock::now();
  if (t->status != 200) return len;  // only a 200 body is kept
  if (t->req.filePath.empty()) {
    if (t->req.bodyLimit != 0 && t->body.size() + len > t->req.bodyLimit) {
      t->abort = Abort::BodyLimit;
      t->abortCause = "body exceeds " + std::to_string(t->req.bodyLimit) + " bytes";
      return 0;
    }
    t->body.append(data, len);
  } else {
    if (t->fd < 0) {
      // Opened only once bytes arrive, so waiting transfers hold no descriptor.
      t->fd = ::open(t->req.filePath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (t->fd < 0) {
        t->abort = Abort::FileFailed;
        t->abortCause = pathError("open", t->req.filePath, errno).message();
        return 0;
      }
    }
    t->fileDirty = true;
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::write(t->fd, data + off, len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        t->abort = Abort::FileFailed;
        t->abortCause = pathError("write", t->req.filePath, n < 0 ? errno : EIO).message();
        return 0;
      }
      off += static_cast<size_t>(n);
    }
  }
  if (t->progress) t->progress->bytesReceived(len);
  return len;
}

int onPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->requestSent = true;
  t->lastByte = Clock::now();
  return CURL_PREREQFUNC_OK;
}

}  // namespace

struct HttpClient::Impl::State {
  ClientOptions opt;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool envRead = false;
  ProxySettings proxies;
  std::string caFile, caDir;
  std::unordered_map<Transfer*, std::unique_ptr<Transfer>> transfers;
  std::map<std::string, Host> hosts;
  std::vector<std::function<void()>> deferred;
  std::mt19937_64 rng{std::random_device{}()};

  void readEnvironment() {
    if (envRead) return;
    envRead = true;
    proxies = proxySettingsFromEnvironment();
    const char* f = std::getenv("SSL_CERT_FILE");
    const char* d = std::getenv("SSL_CERT_DIR");
    caFile = f ? f : "";
    caDir = d ? d : "";
  }

  Host& hostOf(Transfer* t) {
    auto [it, fresh] = hosts.try_emplace(t->hostKey);
    if (fresh) it->second.limit = std::max(1, opt.maxTransfersPerHost);
    return it->second;
  }

  // Fails the transfer from inside the loop, before it ever reached the network.
  void failLater(Transfer* t, Error cause) {
    deferred.push_back([this, t, cause] {
      if (!transfers.count(t)) return;
      GetOutcome o;
      o.err = cause.wrap(getContext(t->req.url));
      complete(t, std::move(o));
    });
  }

  // Points the transfer at `url` and queues it for its host; when the address cannot
  // be requested the transfer is failed instead.
  void route(Transfer* t, const std::string& url) {
    t->url = url;
    Result<UrlParts> parts = splitUrl(url);
    if (parts.err) return failLater(t, parts.err);
    t->parts = parts.value;
    t->hostKey =
        t->parts.scheme + "://" + asciiLower(t->parts.host) + ":" + std::to_string(t->parts.port);
    Result<std::string> proxy =
        proxyFor(proxies, t->parts.scheme, t->parts.host, static_cast<int>(t->parts.port));
    if (proxy.err) return failLater(t, proxy.err);
    t->proxy = proxy.value;
    t->proxyHost.clear();
    if (!t->proxy.empty()) {
      Result<UrlParts> pp =
          splitUrl(t->proxy.substr(0, 5) == "socks" ? "http" + t->proxy.substr(t->proxy.find("://"))
                                                    : t->proxy);
      t->proxyHost = pp.err ? t->proxy : pp.value.host;
      t->proxyPort = pp.err ? 0 : pp.value.port;
    }
    admit(t);
  }

  void admit(Transfer* t) {
    Host& h = hostOf(t);
    if (t->req.urgent) {
      h.queue.push_front(t);
    } else {
      h.queue.push_back(t);
    }
    pump(h);
  }

  void pump(Host& h) {
    while (h.inFlight < h.limit && !h.queue.empty()) {
      Transfer* t = h.queue.front();
      h.queue.pop_front();
      launch(t, h);
    }
  }

  void launch(Transfer* t, Host& h) {
    CURL* e = curl_easy_init();
    if (!e) return failLater(t, Error("out of memory"));
    ++h.inFlight;
    t->easy = e;
    t->status = 0;
    t->statusText.clear();
    t->h2 = false;
    t->location.clear();
    t->hasLocation = false;
    t->retryAfter.clear();
    t->headerBytes = 0;
    t->requestSent = false;
    t->abort = Abort::None;
    t->abortCause.clear();
    t->body.clear();
    t->errbuf[0] = 0;
    t->started = t->lastByte = Clock::now();
    t->progress = opt.progress;

    std::string url = encodeForCurl(t->url);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    // resume: a conditional GET sends its own headers besides the shared ones.
    if (!t->req.headers.empty() && !t->ownHeaders) {
      t->ownHeaders = curl_slist_append(nullptr, "Accept:");
      for (const std::string& h : t->req.headers) {
        t->ownHeaders = curl_slist_append(t->ownHeaders, h.c_str());
      }
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->ownHeaders ? t->ownHeaders : headers);
    curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    if (!t->referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, t->referer.c_str());
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (t->req.filePath.empty() && hostOf(t).serial) {
      // Page views are read one after another and hold up the whole book, so over
      // HTTP/1.x they keep a connection of their own instead of queueing behind
      // images. libcurl reuses a connection only for equal TLS options; this flag
      // has no effect on OpenSSL and only keeps the two kinds of connection apart.
      curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_AUTO_CLIENT_CERT));
    }
    if (!caFile.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, caFile.c_str());
    }
    if (!caDir.empty()) {
      curl_easy_setopt(e, CURLOPT_CAPATH, caDir.c_str());
      curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, caDir.c_str());
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, 300L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);  // never wait for a resolver thread
    // Our own proxy choice, and never libcurl's reading of the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_multi_add_handle(multi, e);
  }

  TransferFailure failureOf(Transfer* t, CURLcode code) {
    TransferFailure f;
    f.code = code;
    CURL* e = t->easy;
    long osErrno = 0, port = 0, verify = 0, connectCode = 0;
    char* ip = nullptr;
    curl_off_t connectTime = 0, appTime = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
    curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port);
    curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
    curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
    curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &appTime);
    f.osErrno = static_cast<int>(osErrno);
    if (ip && *ip && port > 0) {
      f.peer = hostPort(ip, port);
    } else if (!t->proxy.empty()) {
      f.peer = hostPort(t->proxyHost, t->proxyPort);
    } else {
      f.peer = hostPort(t->parts.host, t->parts.port);
    }
    f.host = t->parts.host;
    f.proxyHost = t->proxyHost;
    f.connected = connectTime > 0;
    f.tlsDone = appTime > 0 || t->parts.scheme != "https";
    f.verifyResult = verify;
    f.connectCode = connectCode;
    f.detail = t->errbuf;
    f.answered = t->status != 0;
    return f;
  }

  AttemptResult judge(Transfer* t, CURLcode code) {
    AttemptResult r;
    switch (t->abort) {
      case Abort::Stall:
      case Abort::Handshake:
        r.kind = AttemptResult::Transient;
        r.cause = Error(t->abortCause);
        return r;
      case Abort::HeaderLimit:
      case Abort::BodyLimit:
      case Abort::FileFailed:
        r.cause = Error(t->abortCause);
        return r;
      case Abort::None:
        break;
    }
    if (code != CURLE_OK) {
      TransferFailure f = failureOf(t, code);
      r.kind = isTransient(f) ? AttemptResult::Transient : AttemptResult::Final;
      r.cause = Error(describeFailure(f));
      return r;
    }
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->status = status;
    if (status == 200) {
      curl_off_t expected = -1, got = 0;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      curl_easy_getinfo(t->easy, CURLINFO_SIZE_DOWNLOAD_T, &got);
      if (expected >= 0 && got < expected) {
        r.kind = AttemptResult::Transient;
        r.cause = Error("unexpected EOF");
      }
      return r;
    }
    if (isRedirect(status)) {
      if (!t->hasLocation) {
        if (status == 307 || status == 308) return r;  // the final answer
        r.cause = Error(std::to_string(status) + " response missing Location header");
        return r;
      }
      if (t->redirects + 1 >= kMaxRedirects) {
        r.cause = Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
        return r;
      }
      Result<std::string> next = resolveLocation(t->url, t->location);
      if (next.err) {
        r.cause = next.err;
        return r;
      }
      r.kind = AttemptResult::Redirect;
      r.next = next.value;
      return r;
    }
    if (isRetryableStatus(status)) {
      r.kind = AttemptResult::Transient;
      r.retryAfter = parseRetryAfter(t->retryAfter);
    }
    return r;
  }

  void closeFile(Transfer* t) {
    if (t->fd >= 0) {
      ::close(t->fd);
      t->fd = -1;
    }
  }

  void releaseHandle(Transfer* t) {
    if (!t->easy) return;
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
    --hostOf(t).inFlight;
  }

  milliseconds backoff(int failedAttempt) {
    double base = static_cast<double>(opt.backoffBase.count());
    double d = base * static_cast<double>(1LL << std::min(failedAttempt - 1, 20));
    std::uniform_real_distribution<double> jitter(0.75, 1.25);
    return milliseconds(static_cast<long long>(d * jitter(rng)));
  }

  // One attempt of `t` has ended (by libcurl, or aborted by us).
  void attemptEnded(Transfer* t, CURLcode code) {
    AttemptResult r = judge(t, code);
    if (code == CURLE_OK) {
      long version = 0;
      curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
      if (version != 0) hostOf(t).serial = version < CURL_HTTP_VERSION_2_0;
    }
    std::string hostKey = t->hostKey;
    long status = t->status;
    std::string statusText = t->statusText;
    std::string body = std::move(t->body);
    releaseHandle(t);
    closeFile(t);

    Host& h = hostOf(t);
    // Only finished images win back room after throttling: page views succeed many
    // times a second and would undo every cut at once.
    if (r.kind != AttemptResult::Transient && !r.cause && status == 200 &&
        !t->req.filePath.empty()) {
      h.limit = std::min(h.limit + 1, std::max(1, opt.maxTransfersPerHost));
    }
    if (status == 429 || status == 503) h.limit = std::max(1, h.limit / 2);

    switch (r.kind) {
      case AttemptResult::Redirect: {
        // Redirect hops are not attempts; "Referer" is not sent from https to http.
        std::string next = r.next;
        t->referer =
            (t->parts.scheme == "https" && schemeOf(next) == "http") ? "" : refererOf(t->url);
        ++t->redirects;
        pump(h);
        route(t, next);
        return;
      }
      case AttemptResult::Transient:
        if (t->attempts < opt.maxAttempts) {
          milliseconds delay = backoff(t->attempts);
          if (r.retryAfter) delay = std::min(*r.retryAfter, opt.retryAfterCap);
          if (t->fileDirty && ::truncate(t->req.filePath.c_str(), 0) == 0) t->fileDirty = false;
          t->waiting = true;
          t->retryAt = Clock::now() + delay;
          if (opt.progress) opt.progress->retried();
          pump(h);
          return;
        }
        break;
      case AttemptResult::Final:
        break;
    }
    GetOutcome o;
    if (r.cause) {
      o.err = r.cause.wrap(getContext(t->req.url));
    } else {
      o.status = status;
      o.statusText = statusText;
      if (status == 200) o.body = std::move(body);
      o.etag = t->etag;  // resume
      o.lastModified = t->lastModified;
    }
    complete(t, std::move(o));
    // The host may be gone from the map only with abandon, which clears everything.
    auto it = hosts.find(hostKey);
    if (it != hosts.end()) pump(it->second);
  }

  void complete(Transfer* t, GetOutcome&& o) {
    auto it = transfers.find(t);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> owned = std::move(it->second);
    transfers.erase(it);
    releaseHandle(owned.get());
    closeFile(owned.get());
    auto cb = std::move(owned->req.onDone);
    owned.reset();
    if (cb) cb(std::move(o));
  }

  void defer(std::function<void()> fn) { deferred.push_back(std::move(fn)); }

  void runDeferred() {
    while (!deferred.empty()) {
      std::vector<std::function<void()>> now;
      now.swap(deferred);
      for (auto& fn : now) fn();
    }
  }

  void fireRetries() {
    auto now = Clock::now();
    std::vector<Transfer*> due;
    for (auto& [p, t] : transfers) {
      if (t->waiting && t->retryAt <= now) due.push_back(p);
    }
    std::sort(due.begin(), due.end(),
              [](Transfer* a, Transfer* b) { return a->retryAt < b->retryAt; });
    for (Transfer* t : due) {
      if (!transfers.count(t) || !t->waiting) continue;
      t->waiting = false;
      ++t->attempts;
      admit(t);
    }
  }

  void checkStalls() {
    auto now = Clock::now();
    std::vector<std::pair<Transfer*, CURL*>> stalled;
    for (auto& [p, t] : transfers) {
      if (!t->easy) continue;
      if (t->requestSent) {
        if (now - t->lastByte >= opt.stallTimeout) {
          t->abort = Abort::Stall;
          t->abortCause = "stalled: no data received for " + durationText(opt.stallTimeout);
          stalled.emplace_back(p, t->easy);
        }
      } else if (t->parts.scheme == "https") {
        // libcurl bounds connect and handshake together; the handshake alone gets 10 s.
        curl_off_t connectTime = 0, appTime = 0;
        curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME_T, &connectTime);
        curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &appTime);
        if (connectTime > 0 && appTime == 0 &&
            now - (t->started + std::chrono::microseconds(connectTime)) > kHandshakeLimit) {
          TransferFailure f = failureOf(p, CURLE_OPERATION_TIMEDOUT);
          f.connected = true;
          t->abort = Abort::Handshake;
          t->abortCause = describeFailure(f);
          stalled.emplace_back(p, t->easy);
        }
      }
    }
    for (auto [t, easy] : stalled) {
      if (current(t, easy)) attemptEnded(t, CURLE_OPERATION_TIMEDOUT);
    }
  }

  bool current(Transfer* t, CURL* easy) const {
    auto it = transfers.find(t);
    return it != transfers.end() && it->second->easy == easy;
  }

  void readMessages() {
    struct Ended {
      Transfer* t;
      CURL* easy;
      CURLcode code;
    };
    std::vector<Ended> ended;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      ended.push_back({reinterpret_cast<Transfer*>(priv), m->easy_handle, m->data.result});
    }
    // Callbacks of earlier entries may end or replace later ones: check each is still current.
    for (const Ended& e : ended) {
      if (current(e.t, e.easy)) attemptEnded(e.t, e.code);
    }
  }

  int pollTimeoutMs() {
    auto now = Clock::now();
    auto next = now + milliseconds(1000);
    for (auto& [p, t] : transfers) {
      if (t->waiting) next = std::min(next, t->retryAt);
      if (t->easy && t->requestSent) next = std::min(next, t->lastByte + opt.stallTimeout);
      if (t->easy && !t->requestSent) next = std::min(next, now + milliseconds(250));
    }
    auto wait = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::clamp<long long>(wait, 0, 1000));
  }

  void abandonAll() {
    for (auto& [p, t] : transfers) {
      if (t->easy) {
        curl_multi_remove_handle(multi, t->easy);
        curl_easy_cleanup(t->easy);
        t->easy = nullptr;
      }
      closeFile(t.get());
    }
    transfers.clear();
    hosts.clear();
    deferred.clear();
  }
};

HttpClient::Impl::Impl(ClientOptions options) : s_(std::make_unique<State>()) {
  globalInit();
  s_->opt = options;
  s_->multi = curl_multi_init();
  curl_multi_setopt(s_->multi, CURLMOPT_MAXCONNECTS, 100L);
  curl_multi_setopt(s_->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(1, options.maxConnectionsPerHost)));
  curl_multi_setopt(s_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Only the headers named here are sent besides Host, User-Agent and Accept-Encoding.
  s_->headers = curl_slist_append(nullptr, "Accept:");
}

HttpClient::Impl::~Impl() {
  s_->abandonAll();
  curl_multi_cleanup(s_->multi);
  curl_slist_free_all(s_->headers);
}

const ClientOptions& HttpClient::Impl::options() const {
  return s_->opt;
}

void HttpClient::Impl::start(GetRequest request) {
  s_->readEnvironment();
  auto owned = std::make_unique<Transfer>();
  Transfer* t = owned.get();
  t->req = std::move(request);
  t->attempts = 1;
  s_->transfers.emplace(t, std::move(owned));
  s_->route(t, t->req.url);
}

void HttpClient::Impl::defer(std::function<void()> fn) {
  s_->defer(std::move(fn));
}

void HttpClient::Impl::runUntil(const std::function<bool()>& done,
                                const std::function<bool()>& stop) {
  State& s = *s_;
  auto finished = [&] { return done() || (stop && stop()); };
  for (;;) {
    s.runDeferred();
    if (finished()) return;
    if (s.transfers.empty() && s.deferred.empty()) return;  // nothing left that could help
    s.fireRetries();
    int running = 0;
    curl_multi_perform(s.multi, &running);
    s.readMessages();
    s.checkStalls();
    s.runDeferred();
    if (finished()) return;
    if (s.transfers.empty() && s.deferred.empty()) return;
    curl_multi_poll(s.multi, nullptr, 0, s.pollTimeoutMs(), nullptr);
  }
}

void HttpClient::Impl::abandonAll() {
  s_->abandonAll();
}

}  // namespace vellix
