#pragma once

// The fixture the client's tests against a live test site share: a fresh site per test,
// trusted through SSL_CERT_FILE, and a scratch directory for page files.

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

#include "net/fetcher.h"
#include "test_site.h"

namespace vellix {

using namespace std::chrono_literals;
using testsite::Json;
using testsite::Site;

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A loopback port with nothing listening on it.
inline int closedPort() {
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
    o.throttlePause = 20ms;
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

// A plain download whose caller wants only its error (the tests' usual form).
inline void downloadToFile(HttpClient& client, const std::string& filename,
                           const std::string& dir, const std::string& pageUrl, WaitGroup& wg,
                           std::function<void(const Error&)> done = {}) {
  downloadToFile(client, filename, dir, pageUrl, wg, Conditional{},
                 [done = std::move(done)](const Error& err, const DownloadInfo&) {
                   if (done) done(err);
                 });
}

// Runs one download to completion and returns its error.
inline Error downloadOne(HttpClient& client, const std::string& url, const std::string& dir,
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

}  // namespace vellix
