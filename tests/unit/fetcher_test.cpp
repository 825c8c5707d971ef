#include "net/fetcher.h"

#include <gtest/gtest.h>

#include "fetcher_fixture.h"

namespace vellix {
namespace {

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
                              "-keyout '" +
                              out + "/other-ca.key' -out '" + other + "' >/dev/null 2>&1")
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

}  // namespace
}  // namespace vellix
