#include <gtest/gtest.h>

#include "net/fetcher.h"
#include "fetcher_fixture.h"

namespace vellix {
namespace {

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
      // The host's trouble: waited out, neither a retry nor an attempt.
      {"503 once", 1, R"("status": 503, "times": 1)", true, "", 2, 0},
      {"tcp reset mid-body", 2, R"("abort": {"after_bytes": 1000, "mode": "rst"}, "times": 1)",
       true, "", 2, 1},
      {"stream reset mid-body", 3,
       R"("abort": {"after_bytes": 1000, "mode": "stream"}, "times": 1)", true, "", 2, 1},
      {"connection closed mid-body", 4,
       R"("abort": {"after_bytes": 1000, "mode": "close"}, "times": 1)", false, "", 2, 1},
      {"short body", 5, R"("short": {"after_bytes": 1000}, "times": 1)", true, "", 2, 1},
      {"short body in memory", 6, R"("short": {"after_bytes": 1000}, "times": 1)", false, "", 2, 1},
      {"stall", 7, R"("stall": {"after_bytes": 500, "seconds": 30}, "times": 1)", true, "", 2, 1},
      {"500 three times", 8, R"("status": 500, "times": 3)", true, "", 4, 3},
      {"502 three times", 13, R"("status": 502, "times": 3)", true, "", 4, 0},
      {"504 three times", 14, R"("status": 504, "times": 3)", false, "", 4, 0},
      {"404 is final", 9, R"("status": 404)", true, "status code error: 404 404 Not Found", 1, 0},
      {"403 is final", 10, R"("status": 403)", false, "status code error: 403 403 Forbidden", 1, 0},
      {"500 every time", 11, R"("status": 500)", true,
       "status code error: 500 500 Internal Server Error", 5, 4},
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
