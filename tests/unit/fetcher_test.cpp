#include "fetcher.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "test_site.h"

namespace vellix {
namespace {

using namespace std::chrono_literals;
using testsite::Json;
using testsite::Site;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A loopback port with nothing listening on it.
int closedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

struct CountingProgress : Progress {
  int retries = 0;
  std::uint64_t bytes = 0;
  void retried() override { ++retries; }
  void bytesReceived(std::uint64_t n) override { bytes += n; }
};

class Fetcher : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "REQUEST_METHOD", "SSL_CERT_DIR", "ALL_PROXY", "all_proxy"}) {
      unsetenv(v);
    }
    char tmpl[] = "/tmp/vellix-fetch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    out = tmpl;
  }
  void TearDown() override {
    site.reset();
    std::filesystem::remove_all(out);
  }

  // Starts a site with `rules` (a JSON array) and trusts its CA.
  Site& start(const std::string& rules = "[]", const std::string& protocol = "h2",
              const std::string& books = R"({"bbb/0003": 25})") {
    site = std::make_unique<Site>(R"({"protocol": ")" + protocol + R"(", "books": )" + books +
                                  R"(, "rules": )" + rules + "}");
    setenv("SSL_CERT_FILE", site->ca().c_str(), 1);
    return *site;
  }

  ClientOptions quick() {
    ClientOptions o;
    o.backoffBase = 20ms;
    o.progress = &progress;
    return o;
  }

  std::vector<Json> requestsFor(const std::string& path) {
    std::vector<Json> r;
    for (Json& j : site->requests()) {
      if (j["path"].str() == path) r.push_back(j);
    }
    return r;
  }

  std::unique_ptr<Site> site;
  std::string out;
  CountingProgress progress;
};

TEST_F(Fetcher, SendsOnlyTheFixedHeaders) {
  struct {
    const char* protocol;
    const char* version;
    std::vector<std::string> names;
  } cases[] = {
      {"h1", "1.1", {"host", "user-agent", "accept-encoding"}},
      {"h2", "2", {":method", ":path", ":scheme", ":authority", "user-agent", "accept-encoding"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    start("[]", c.protocol);
    {
      HttpClient client(quick());  // closed before the log is read: h1 entries wait for that
      Result<std::string> r = fetchBody(client, site->url("/en/thumbs/bbb/0003"));
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_NE(r.value.find("thumbnail-image"), std::string::npos);
    }
    auto reqs = site->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["http_version"].str(), c.version);
    std::vector<std::string> names;
    for (const Json& h : reqs[0]["headers"].items()) names.push_back(h.items()[0].str());
    std::sort(names.begin(), names.end());
    std::sort(c.names.begin(), c.names.end());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(Site::header(reqs[0], "user-agent"), "vellix/0.1.0");
    EXPECT_EQ(Site::header(reqs[0], "accept-encoding"), "gzip");
  }
}

TEST_F(Fetcher, DecodesGzipBodies) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "page " + std::to_string(i) + "\n";
  std::string escaped;
  for (char ch : text) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  start(R"([{"path": "/g", "status": 200, "body": ")" + escaped + R"(", "gzip": true}])");
  HttpClient client(quick());
  Result<std::string> r = fetchBody(client, site->url("/g"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, text);
  auto reqs = requestsFor("/g");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_LT(reqs[0]["bytes_sent"].num(), static_cast<double>(text.size()) / 2);
}

TEST_F(Fetcher, StatusTextFollowsTheProtocol) {
  struct {
    const char* protocol;
    const char* rules;
    const char* want;
  } cases[] = {
      {"h1", R"([{"path": "/x", "status": 404}])", "status code error: 404 404 Not Found"},
      {"h1", R"([{"path": "/x", "status": 404, "reason": "Nicht  Gefunden"}])",
       "status code error: 404 404 Nicht  Gefunden"},
      {"h2", R"([{"path": "/x", "status": 404, "reason": "Ignored"}])",
       "status code error: 404 404 Not Found"},
      {"h2", R"([{"path": "/x", "status": 410}])", "status code error: 410 410 Gone"},
      {"h2", R"([{"path": "/x", "status": 201}])", "status code error: 201 201 Created"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.rules);
    start(c.rules, c.protocol);
    HttpClient client(quick());
    Result<std::string> body = fetchBody(client, site->url("/x"));
    EXPECT_EQ(body.err.message(), c.want);
    Result<HtmlDocument> doc = fetchDocument(client, site->url("/x"));
    EXPECT_EQ(doc.err.message(), c.want);
  }
  EXPECT_EQ(progress.retries, 0);
}

TEST_F(Fetcher, FollowsRedirectsWithinTheLimit) {
  start(R"([
    {"path": "/r3", "redirect": {"hops": 3, "status": 302, "location": "relative", "to": "/en/thumbs/bbb/0003"}},
    {"path": "/r9", "redirect": {"hops": 9, "status": 301, "to": "/en/thumbs/bbb/0003"}},
    {"path": "/r10", "redirect": {"hops": 10, "status": 307, "to": "/en/thumbs/bbb/0003"}},
    {"path": "/r303", "redirect": {"hops": 1, "status": 303, "location": "none"}},
    {"path": "/r308", "redirect": {"hops": 1, "status": 308, "location": "none"}},
    {"path": "/rfile", "redirect": {"hops": 1, "location": "file:///etc/passwd"}}
  ])");
  HttpClient client(quick());
  Result<std::string> three = fetchBody(client, site->url("/r3"));
  ASSERT_FALSE(three.err) << three.err.message();
  EXPECT_NE(three.value.find("thumbnail-image"), std::string::npos);
  Result<std::string> nine = fetchBody(client, site->url("/r9"));
  EXPECT_FALSE(nine.err) << nine.err.message();

  struct {
    const char* path;
    std::string want;
  } failures[] = {
      {"/r10", ": stopped after 10 redirects"},
      {"/r303", ": 303 response missing Location header"},
      {"/r308", ""},  // a 308 without Location is the final answer
      {"/rfile", ": unsupported protocol scheme \"file\""},
  };
  for (auto& f : failures) {
    SCOPED_TRACE(f.path);
    Result<std::string> r = fetchBody(client, site->url(f.path));
    std::string want = f.want.empty() ? "status code error: 308 308 Permanent Redirect"
                                      : "Get " + site->url(f.path) + f.want;
    EXPECT_EQ(r.err.message(), want);
  }
  // Ten requests for /r10: the first and nine hops; the tenth answer ends it.
  int r10 = 0;
  auto reqs = site->requests();
  std::string previous;
  for (const Json& j : reqs) {
    std::string p = j["path"].str();
    if (p == "/r10" || (p.find("/_hop/") == 0 && p.find("/307/") != std::string::npos)) ++r10;
  }
  EXPECT_EQ(r10, 10);
  // Each hop names the address it came from; the first request names none.
  std::map<std::string, std::string> referers;
  for (const Json& j : reqs) referers[j["path"].str()] = Site::header(j, "referer");
  const std::string hop2 = "/_hop/2/302/relative/en/thumbs/bbb/0003";
  const std::string hop1 = "/_hop/1/302/relative/en/thumbs/bbb/0003";
  ASSERT_TRUE(referers.count("/r3") && referers.count(hop2) && referers.count(hop1));
  EXPECT_EQ(referers["/r3"], "");
  EXPECT_EQ(referers[hop2], site->url("/r3"));
  EXPECT_EQ(referers[hop1], site->url(hop2));
  EXPECT_EQ(progress.retries, 0);
}

TEST_F(Fetcher, RefusesAddressesItCannotRequest) {
  struct {
    std::string url;
    std::string want;
  } cases[] = {
      {"", "Get : unsupported protocol scheme \"\""},
      {"/en/view/bbb/0003/1", "Get /en/view/bbb/0003/1: unsupported protocol scheme \"\""},
      {"library.example/x", "Get library.example/x: unsupported protocol scheme \"\""},
      {"file:///etc/passwd", "Get file:///etc/passwd: unsupported protocol scheme \"file\""},
      {"FTP://h/x", "Get FTP://h/x: unsupported protocol scheme \"ftp\""},
      {"https:///x", "Get https:///x: no host in request url"},
  };
  HttpClient client(quick());
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetchBody(client, c.url).err.message(), c.want);
    WaitGroup wg;
    wg.add();
    Error got;
    downloadToFile(client, "000000.jpg", out, c.url, wg, [&](const Error& e) { got = e; });
    client.wait(wg);
    EXPECT_EQ(wg.count(), 0);
    EXPECT_EQ(got.message(), c.want);
    EXPECT_EQ(readFile(out + "/000000.jpg"), "");
  }
  EXPECT_EQ(progress.retries, 0);
}

TEST_F(Fetcher, ConnectionFailuresNameThePeer) {
  int port = closedPort();
  std::string p = std::to_string(port);
  ClientOptions o = quick();
  o.backoffBase = 1ms;
  {
    HttpClient client(o);
    std::string url = "https://user:secret@127.0.0.1:" + p + "/x";
    EXPECT_EQ(fetchBody(client, url).err.message(), "Get https://user:***@127.0.0.1:" + p +
                                                        "/x: dial tcp 127.0.0.1:" + p +
                                                        ": connect: connection refused");
    EXPECT_EQ(progress.retries, 4);  // five attempts in all
  }
  {
    setenv("HTTPS_PROXY", ("127.0.0.1:" + p).c_str(), 1);
    HttpClient client(o);
    EXPECT_EQ(fetchBody(client, "https://library.example/x").err.message(),
              "Get https://library.example/x: proxyconnect tcp: dial tcp 127.0.0.1:" + p +
                  ": connect: connection refused");
  }
}

TEST_F(Fetcher, RefusesTheHttpProxyUnderCgi) {
  setenv("HTTP_PROXY", "127.0.0.1:1", 1);
  setenv("NO_PROXY", "*", 1);
  setenv("REQUEST_METHOD", "GET", 1);
  HttpClient client(quick());
  EXPECT_EQ(fetchBody(client, "http://127.0.0.1:1/x").err.message(),
            "Get http://127.0.0.1:1/x: refusing the http proxy from the environment while "
            "REQUEST_METHOD is set");
  EXPECT_EQ(progress.retries, 0);
}

TEST_F(Fetcher, VerifiesTheCertificate) {
  start();
  {
    // Trust only a CA of our own that did not sign the site's certificate.
    const std::string other = out + "/other-ca.pem";
    ASSERT_EQ(0, std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=other "
                              "-keyout '" + out + "/other-ca.key' -out '" + other +
                              "' >/dev/null 2>&1")
                                 .c_str()));
    setenv("SSL_CERT_FILE", other.c_str(), 1);
    HttpClient client(quick());
    EXPECT_EQ(fetchBody(client, site->url("/en/thumbs/bbb/0003")).err.message(),
              "Get " + site->url("/en/thumbs/bbb/0003") +
                  ": tls: failed to verify certificate: x509: certificate signed by unknown "
                  "authority");
  }
  {
    // The proxy tunnels every host to the site, whose certificate does not name this one.
    // (Tunnels are logged when they close, so the client ends before the log is read.)
    setenv("SSL_CERT_FILE", site->ca().c_str(), 1);
    setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(site->proxyPort())).c_str(), 1);
    HttpClient client(quick());
    EXPECT_EQ(fetchBody(client, "https://other.example/en/thumbs/bbb/0003").err.message(),
              "Get https://other.example/en/thumbs/bbb/0003: tls: failed to verify certificate: "
              "x509: certificate is not valid for other.example");
    Result<std::string> ok = fetchBody(client, site->baseUrl() + "/en/thumbs/bbb/0003");
    EXPECT_FALSE(ok.err) << ok.err.message();
  }
  EXPECT_EQ(progress.retries, 0);
  auto tunnels = site->tunnels();
  std::set<std::string> hosts;
  for (const Json& t : tunnels) {
    if (!t["host"].isNull()) hosts.insert(t["host"].str());
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"library.example:443", "other.example:443"}));
}

// Runs one download to completion and returns its error.
Error downloadOne(HttpClient& client, const std::string& url, const std::string& dir,
                  const std::string& name) {
  WaitGroup wg;
  wg.add();
  Error got("done was not called");
  downloadToFile(client, name, dir, url, wg, [&](const Error& e) {
    EXPECT_EQ(wg.count(), 1);  // done runs before the group is signalled
    got = e;
  });
  client.wait(wg);
  EXPECT_EQ(wg.count(), 0);
  return got;
}

TEST_F(Fetcher, RetriesTransientFailures) {
  struct Case {
    const char* what;
    int page;
    const char* rule;  // applied to /img/bbb/0003/<page>/small
    bool toFile;
    const char* error;  // "" for success; a trailing cause for "Get <url>: ..."
    int requests;
    int retries;
  };
  const Case cases[] = {
      {"503 once", 1, R"("status": 503, "times": 1)", true, "", 2, 1},
      {"tcp reset mid-body", 2, R"("abort": {"after_bytes": 1000, "mode": "rst"}, "times": 1)",
       true, "", 2, 1},
      {"stream reset mid-body", 3,
       R"("abort": {"after_bytes": 1000, "mode": "stream"}, "times": 1)", true, "", 2, 1},
      {"connection closed mid-body", 4,
       R"("abort": {"after_bytes": 1000, "mode": "close"}, "times": 1)", false, "", 2, 1},
      {"short body", 5, R"("short": {"after_bytes": 1000}, "times": 1)", true, "", 2, 1},
      {"short body in memory", 6, R"("short": {"after_bytes": 1000}, "times": 1)", false, "", 2, 1},
      {"stall", 7, R"("stall": {"after_bytes": 500, "seconds": 30}, "times": 1)", true, "", 2, 1},
      {"500, 502, 504", 8, R"("status": 502, "times": 3)", true, "", 4, 3},
      {"404 is final", 9, R"("status": 404)", true, "status code error: 404 404 Not Found", 1, 0},
      {"403 is final", 10, R"("status": 403)", false, "status code error: 403 403 Forbidden", 1, 0},
      {"503 every time", 11, R"("status": 503)", true,
       "status code error: 503 503 Service Unavailable", 5, 4},
      // A body cut short is also a race with a closing connection (three free retries on
      // fresh connections) before the attempts count.
      {"always short", 12, R"("short": {"after_bytes": 100})", true, ": unexpected EOF", 8, 7},
  };
  std::string rules = "[";
  for (const Case& c : cases) {
    if (rules.size() > 1) rules += ",";
    rules += R"({"path": "/img/bbb/0003/)" + std::to_string(c.page) + R"(/small", )" + c.rule + "}";
  }
  start(rules + "]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CountingProgress counted;
    ClientOptions o = quick();
    o.progress = &counted;
    o.stallTimeout = 400ms;
    HttpClient client(o);
    std::string path = "/img/bbb/0003/" + std::to_string(c.page) + "/small";
    std::string url = site->url(path);
    std::string file = out + "/" + std::to_string(c.page) + ".jpg";
    std::string want = c.error;
    if (!want.empty() && want[0] == ':') want = "Get " + url + want;
    std::string body;
    if (c.toFile) {
      EXPECT_EQ(downloadOne(client, url, out, std::to_string(c.page) + ".jpg").message(), want);
      body = readFile(file);
    } else {
      Result<std::string> r = fetchBody(client, url);
      EXPECT_EQ(r.err.message(), want);
      body = r.value;
    }
    EXPECT_EQ(counted.retries, c.retries);
    EXPECT_EQ(static_cast<int>(requestsFor(path).size()), c.requests);
    if (want.empty()) {
      // The rule is used up now, so this is the image as served.
      Result<std::string> clean = fetchBody(client, url);
      ASSERT_FALSE(clean.err) << clean.err.message();
      EXPECT_GT(clean.value.size(), 1000u);
      EXPECT_TRUE(body == clean.value) << body.size() << " bytes instead of " << clean.value.size();
    } else if (c.toFile && c.error[0] != ':') {
      EXPECT_EQ(body, "");  // a status failure leaves the file empty
    }
  }
}

TEST_F(Fetcher, HonoursRetryAfter) {
  start(R"([{"path": "/img/bbb/0003/1/small", "status": 429, "times": 1,
              "headers": {"Retry-After": "1"}},
            {"path": "/img/bbb/0003/2/small", "status": 503, "times": 1,
              "headers": {"Retry-After": "Wed, 21 Oct 2015 07:28:00 GMT"}}])");
  ClientOptions o = quick();
  o.backoffBase = 1ms;
  HttpClient client(o);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(downloadOne(client, site->url("/img/bbb/0003/1/small"), out, "a.jpg"));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 950ms);
  // A date in the past means: now.
  begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(downloadOne(client, site->url("/img/bbb/0003/2/small"), out, "b.jpg"));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 900ms);
  // Waiting for a throttling site spends no attempt and is no retry.
  EXPECT_EQ(progress.retries, 0);
}

// `count` answer headers of 99000 bytes each, as a rule's "headers" value.
std::string manyHeaders(int count) {
  std::string h = "[";
  for (int i = 0; i < count; ++i) {
    h +=
        (i ? ",[\"x-f" : "[\"x-f") + std::to_string(i) + "\", \"" + std::string(99000, 'a') + "\"]";
  }
  return h + "]";
}

TEST_F(Fetcher, LimitsHeaderAndDocumentSizes) {
  start(R"([{"path": "/hdr-over", "headers": )" + manyHeaders(4) + R"(},
            {"path": "/hdr-line", "huge_header": 200000},
            {"path": "/doc-big", "status": 200, "oversize": 3000000},
            {"path": "/doc-ok", "status": 200, "oversize": 1000000}])",
        "h1");
  ClientOptions o = quick();
  o.maxDocumentBytes = 1u << 20;
  HttpClient client(o);
  Result<std::string> big = fetchBody(client, site->url("/doc-big"));
  EXPECT_EQ(big.err.message(), "Get " + site->url("/doc-big") + ": body exceeds 1048576 bytes");
  Result<std::string> ok = fetchBody(client, site->url("/doc-ok"));
  EXPECT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.value.size(), 1000000u);
  // libcurl bounds answer headers far below 10485760 bytes (300 KiB in all, 100 KiB a
  // line); such answers fail clearly and are not retried.
  EXPECT_EQ(fetchBody(client, site->url("/hdr-over")).err.message(),
            "Get " + site->url("/hdr-over") + ": server response headers too large");
  EXPECT_EQ(fetchBody(client, site->url("/hdr-line")).err.message(),
            "Get " + site->url("/hdr-line") + ": server response header line too long");
  EXPECT_EQ(progress.retries, 0);
}

// A conditional GET carries the earlier copy's validator; a 304 leaves the page file
// empty and reports "not modified", any other answer is judged as usual.
TEST_F(Fetcher, ConditionalDownloads) {
  for (const char* protocol : {"h1", "h2"}) {
    SCOPED_TRACE(protocol);
    start(R"([{"path": "/img/bbb/0003/3/small", "status": 304}])", protocol);
    const std::string url = site->url("/img/bbb/0003/1/small");
    HttpClient client(quick());
    auto get = [&](const std::string& u, const vellix::Conditional& c) {
      WaitGroup wg;
      wg.add();
      std::pair<Error, vellix::DownloadInfo> got;
      downloadToFile(client, "000000.jpg", out, u, wg, c,
                     [&](const Error& e, const vellix::DownloadInfo& i) {
                       got = {e, i};
                     });
      client.wait(wg);
      return got;
    };
    auto [err, plain] = get(url, {});
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(plain.notModified);
    EXPECT_EQ(plain.etag.front(), '"');
    EXPECT_EQ(plain.lastModified.substr(plain.lastModified.size() - 4), " GMT");
    const std::string body = readFile(out + "/000000.jpg");
    ASSERT_FALSE(body.empty());

    struct {
      const char* name;
      std::string url;
      vellix::Conditional cond;
      const char* header;  // sent, or nullptr
      bool notModified;
      std::string error;
    } cases[] = {
        {"same ETag", url, {plain.etag, ""}, "if-none-match", true, ""},
        {"same Last-Modified", url, {"", plain.lastModified}, "if-modified-since", true, ""},
        {"ETag wins over date", url, {"\"other\"", plain.lastModified}, "if-none-match", false, ""},
        {"changed ETag", url, {"\"other\"", ""}, "if-none-match", false, ""},
        {"304 to a plain GET",
         site->url("/img/bbb/0003/3/small"),
         {},
         nullptr,
         false,
         "status code error: 304 304 Not Modified"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::size_t before = site->requests().size();
      auto [e, info] = get(c.url, c.cond);
      EXPECT_EQ(e.message(), c.error);
      EXPECT_EQ(info.notModified, c.notModified);
      EXPECT_EQ(readFile(out + "/000000.jpg"), c.notModified || !c.error.empty() ? "" : body);
      if (c.notModified) {
        EXPECT_EQ(info.etag, plain.etag);
      }
      auto reqs = site->requests();
      ASSERT_EQ(reqs.size(), before + 1);
      const Json& q = reqs.back();
      for (const char* h : {"if-none-match", "if-modified-since"}) {
        bool wanted = c.header && std::string(h) == c.header;
        EXPECT_EQ(!Site::header(q, h).empty(), wanted) << h;
      }
      // The request's own lines join the shared ones: libcurl's Accept stays removed.
      EXPECT_EQ(Site::header(q, "accept"), "");
    }
  }
  EXPECT_EQ(progress.retries, 0);
}

TEST_F(Fetcher, ReportsFileCreationFailure) {
  start();
  HttpClient client(quick());
  std::string dir = out + "/missing";
  EXPECT_EQ(downloadOne(client, site->url("/img/bbb/0003/1/small"), dir, "000000.jpg").message(),
            "open " + dir + "/000000.jpg: no such file or directory");
  EXPECT_TRUE(site->requests().empty());
}

// A page file that cannot be written fails its download, whether the failing write comes
// while the body arrives or with its last bytes, once the transfer has ended.
TEST_F(Fetcher, ReportsPageWriteFailure) {
  start("[]", "h2", R"({"bbb/0003": 2, "big/0001": {"pages": 2, "pad_kib": 400}})");
  struct Case {
    const char* what;
    const char* path;
    rlim_t limit;
  } cases[] = {
      {"fails with the last bytes", "/img/bbb/0003/1/small", 100},
      {"fails while the body arrives", "/img/big/0001/1/small", 8 * 1024},
  };
  signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClient client(quick());
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit lim = old;
    lim.rlim_cur = c.limit;
    setrlimit(RLIMIT_FSIZE, &lim);
    Error err = downloadOne(client, site->url(c.path), out, "000000.jpg");
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(err.message(),
              "Get " + site->url(c.path) + ": write " + out + "/000000.jpg: file too large");
    EXPECT_LE(std::filesystem::file_size(out + "/000000.jpg"), c.limit);
  }
  signal(SIGXFSZ, SIG_DFL);
}

// The largest number of [start, end] intervals that overlap at one moment.
int maxOverlap(const std::vector<Json>& requests) {
  std::vector<std::pair<double, int>> events;
  for (const Json& r : requests) {
    events.emplace_back(r["start"].num(), 1);
    events.emplace_back(r["end"].num(), -1);
  }
  std::sort(events.begin(), events.end());  // ends sort before starts at the same time
  int now = 0, most = 0;
  for (auto& e : events) most = std::max(most, now += e.second);
  return most;
}

// Downloads pages 1..count of bbb/0003 at `size` in one wait; returns the page errors.
std::vector<Error> downloadPages(HttpClient& client, Site& site, const std::string& dir, int count,
                                 const std::string& size = "small") {
  WaitGroup wg;
  std::vector<Error> errors(count, Error("not done"));
  for (int i = 0; i < count; ++i) {
    wg.add();
    downloadToFile(client, std::to_string(i) + ".jpg", dir,
                   site.url("/img/bbb/0003/" + std::to_string(i + 1) + "/" + size), wg,
                   [&errors, i](const Error& e) { errors[i] = e; });
  }
  client.wait(wg);
  EXPECT_EQ(wg.count(), 0);
  return errors;
}

void expectPagesAsServed(HttpClient& client, Site& site, const std::string& dir, int count,
                         const std::string& size = "small") {
  for (int i = 0; i < count; ++i) {
    Result<std::string> want =
        fetchBody(client, site.url("/img/bbb/0003/" + std::to_string(i + 1) + "/" + size));
    ASSERT_FALSE(want.err) << want.err.message();
    EXPECT_TRUE(readFile(dir + "/" + std::to_string(i) + ".jpg") == want.value) << "page " << i;
  }
}

TEST_F(Fetcher, BoundsAndReusesConnections) {
  struct {
    const char* protocol;
    int maxConnections;
    int wantConnectionsAtMost;
  } cases[] = {// Over HTTP/1.1 the page views, fetched once the downloads ran, open one more
               // connection of their own; no more than three are ever open at once.
               {"h1", 3, 4},
               {"h2", 8, 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    start(R"([{"path_regex": "/img/.*", "delay_ms": 100}])", c.protocol);
    ClientOptions o = quick();
    o.maxConnectionsPerHost = c.maxConnections;
    {
      HttpClient client(o);
      for (const Error& e : downloadPages(client, *site, out, 20)) {
        EXPECT_FALSE(e) << e.message();
      }
      for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(fetchBody(client, site->url("/en/view/bbb/0003/1")).err);
      }
    }
    auto reqs = site->requests();
    ASSERT_EQ(reqs.size(), 23u);
    std::set<std::string> conns;
    for (const Json& r : reqs) conns.insert(r["conn"].str());
    EXPECT_LE(static_cast<int>(conns.size()), c.wantConnectionsAtMost);
    if (std::string(c.protocol) == "h1") {
      EXPECT_GE(maxOverlap(reqs), 2);  // the downloads did run side by side
      EXPECT_LE(maxOverlap(reqs), c.maxConnections);
    } else {
      EXPECT_GE(maxOverlap(reqs), 10);  // multiplexed over the one connection
    }
  }
}

TEST_F(Fetcher, ManyDownloadsWithFewDescriptors) {
  start("[]", "h2", R"({"bbb/0003": 150})");
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  ClientOptions o = quick();
  std::vector<Error> errors;
  {
    HttpClient client(o);
    errors = downloadPages(client, *site, out, 150);
  }
  setrlimit(RLIMIT_NOFILE, &old);
  for (const Error& e : errors) EXPECT_FALSE(e) << e.message();
  HttpClient client(quick());
  expectPagesAsServed(client, *site, out, 150);
  EXPECT_GT(progress.bytes, 150u * 1000u);
}

TEST_F(Fetcher, DocumentsProgressWhileDownloadsRun) {
  // Slow images: 8 chunks 100 ms apart each.
  start(R"([{"path_regex": "/img/.*", "slow": {"bytes": 600, "interval_ms": 100}}])");
  HttpClient client(quick());
  WaitGroup wg;
  int done = 0;
  for (int i = 0; i < 5; ++i) {
    wg.add();
    downloadToFile(client, std::to_string(i) + ".jpg", out,
                   site->url("/img/bbb/0003/" + std::to_string(i + 1) + "/small"), wg,
                   [&](const Error& e) {
                     EXPECT_FALSE(e) << e.message();
                     ++done;
                   });
  }
  auto begin = std::chrono::steady_clock::now();
  Result<std::string> view = fetchBody(client, site->url("/en/view/bbb/0003/9"));
  ASSERT_FALSE(view.err) << view.err.message();
  EXPECT_EQ(done, 0);  // the page view did not wait for the images
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
  client.wait(wg);
  EXPECT_EQ(done, 5);
  // Every image had started before the page view was asked for, and ended after it.
  auto reqs = site->requests();
  double viewStart = 0;
  for (const Json& r : reqs) {
    if (r["path"].str() == "/en/view/bbb/0003/9") viewStart = r["start"].num();
  }
  for (const Json& r : reqs) {
    if (r["path"].str().rfind("/img/", 0) == 0) {
      EXPECT_GT(r["end"].num(), viewStart);
    }
  }
}

TEST_F(Fetcher, AbandonEndsStalledTransfersAtOnce) {
  start(R"([{"path_regex": "/img/.*", "stall": {"after_bytes": 100, "seconds": 60}}])");
  auto client = std::make_unique<HttpClient>(quick());
  WaitGroup wg;
  bool called = false;
  for (int i = 0; i < 3; ++i) {
    wg.add();
    downloadToFile(*client, std::to_string(i) + ".jpg", out,
                   site->url("/img/bbb/0003/" + std::to_string(i + 1) + "/small"), wg,
                   [&](const Error&) { called = true; });
  }
  auto until = std::chrono::steady_clock::now() + 500ms;
  client->wait(wg, [&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(wg.count(), 3);
  auto begin = std::chrono::steady_clock::now();
  client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_FALSE(called);
  EXPECT_EQ(wg.count(), 3);
  EXPECT_EQ(readFile(out + "/0.jpg").size(), 100u);  // what arrived stays
}

TEST_F(Fetcher, BacksOffAfterThrottling) {
  // The first eight image requests are throttled; afterwards every image takes 300 ms.
  start(R"([{"path_regex": "/img/.*", "status": 429, "times": 8, "headers": {"Retry-After": "1"}},
            {"path_regex": "/img/.*", "delay_ms": 300}])");
  ClientOptions o = quick();
  o.maxTransfersPerHost = 8;
  HttpClient client(o);
  for (const Error& e : downloadPages(client, *site, out, 8)) EXPECT_FALSE(e) << e.message();
  std::vector<Json> served;
  for (const Json& r : site->requests()) {
    if (r["status"].num() == 200) served.push_back(r);
  }
  ASSERT_EQ(served.size(), 8u);
  std::sort(served.begin(), served.end(),
            [](const Json& a, const Json& b) { return a["start"].num() < b["start"].num(); });
  // One transfer in flight after eight 429s, then one more per success.
  EXPECT_EQ(maxOverlap({served[0]}), 1);
  EXPECT_LE(served[0]["end"].num(), served[1]["start"].num() + 0.05);
  EXPECT_LT(maxOverlap(served), 8);
  EXPECT_EQ(progress.retries, 0);
  expectPagesAsServed(client, *site, out, 8);
}

}  // namespace
}  // namespace vellix

namespace vellix {
namespace {

// Where no length vouches for a document, its end is what tells a whole one.
TEST(EndsAsHtml, TellsAWholeDocument) {
  struct Case {
    const char* body;
    bool whole;
  };
  const Case cases[] = {
      {"<!DOCTYPE html><html><body><p>x</p></body></html>\n", true},
      {"<html><body></body></HTML>  \r\n\t", true},
      {"</html>", true},
      {"<!DOCTYPE html><html><body><div class=\"thumbnail-image\"><a href=\"/v/1\">", false},
      {"<html><body></body></htm", false},
      {"", false},
      {"</html>\n<!-- generated in 0.02 s -->\n<!-- cache -->\n", true},
      {"</html>\n<!-- generated in 0.0", false},
      {"<html><body><!-- a comment -->", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(endsAsHtml(c.body), c.whole);
  }
}

}  // namespace
}  // namespace vellix
