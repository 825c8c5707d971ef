#include "front/downloadwith.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>

#include "test_site.h"
#include "vellix/logger.h"

#include "test_files.h"

namespace fs = std::filesystem;
using testfiles::TempDir;
using testfiles::ScopedEnv;
using vellix::pdfFileName;

TEST(PdfFileName, ReplacesEverySlash) {
  EXPECT_EQ(pdfFileName("bbb/0003"), "bbb_0003.pdf");
  EXPECT_EQ(pdfFileName("a/b/c"), "a_b_c.pdf");
  EXPECT_EQ(pdfFileName("plain"), "plain.pdf");
  EXPECT_EQ(pdfFileName("/x/"), "_x_.pdf");
}

// The download driver against the local site, through DownloadConfig: the seam that
// lets tests shorten the time limits without touching the command.
namespace vellix {
namespace {

using namespace std::chrono_literals;

struct MemoryWriter : Writer {
  std::string text;
  std::mutex lock;
  void write(std::string_view bytes) override {
    std::lock_guard<std::mutex> g(lock);
    text += bytes;
  }
};

class DownloadDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "REQUEST_METHOD", "SSL_CERT_DIR", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
  }

  // Runs the driver on a 6-page book of a site with `rules`; the error, if any.
  Error run(const std::string& rules, ClientOptions client, Progress* progress = nullptr) {
    ca.reset();  // restore before the next one saves the value
    tmp.reset();
    site.reset();
    fs::remove_all(out.path / "books");
    site = std::make_unique<testsite::Site>(R"({"protocol": "h2", "books": {"bbb/0003": 6},)"
                                            R"( "rules": )" +
                                            rules + "}");
    tmp = std::make_unique<ScopedEnv>("TMPDIR", work.path.string());
    ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", site->ca());
    DownloadConfig config;
    config.baseUrl = site->url("");
    config.client = client;
    config.progress = progress;
    Logger logger = initLogger(discardWriter(), info, info, discardWriter());
    return downloadBookWith(config, (out.path / "books").string(), "medium", "bbb/0003", logger);
  }

  std::string pdfPath() const { return (out.path / "books" / "bbb_0003.pdf").string(); }

  TempDir work, out;
  std::shared_ptr<MemoryWriter> info = std::make_shared<MemoryWriter>();
  std::unique_ptr<testsite::Site> site;
  std::unique_ptr<ScopedEnv> tmp, ca;
};

TEST_F(DownloadDriver, StalledImageIsRetriedIntoACompleteBook) {
  ClientOptions client;
  client.stallTimeout = 300ms;
  client.backoffBase = 10ms;
  Error err = run(R"([{"path": "/img/bbb/0003/2/medium", "times": 1,
                        "stall": {"after_bytes": 1000, "seconds": 60}}])",
                  client);
  ASSERT_FALSE(err) << err.message();
  const std::regex lines(
      "INFO: [0-9/]+ [0-9:]+ finding pages...\n"
      "INFO: [0-9/]+ [0-9:]+ downloading pages...\n"
      "INFO: [0-9/]+ [0-9:]+ Saving pdf to " +
      pdfPath() + "...\n");
  EXPECT_TRUE(std::regex_match(info->text, lines)) << info->text;
  EXPECT_TRUE(fs::exists(pdfPath()));
  int served = 0;
  for (const testsite::Json& q : site->requests()) {
    if (q["path"].str() == "/img/bbb/0003/2/medium") ++served;
  }
  EXPECT_GE(served, 2) << "the stalled image was asked for again";
}

TEST_F(DownloadDriver, LostPageIsNamedAndNoPdfIsWritten) {
  struct Case {
    const char* rules;
    std::string message;
  };
  const Case cases[] = {
      {R"([{"path": "/img/bbb/0003/3/medium", "status": 404}])",
       "page 3 of 6 (URL/img/bbb/0003/3/medium): status code error: 404 404 Not Found"},
      {R"([{"path": "/img/bbb/0003/5/medium", "status": 500}])",
       "page 5 of 6 (URL/img/bbb/0003/5/medium): status code error: 500 500 Internal Server "
       "Error"},
      {R"([{"path": "/en/view/bbb/0003/4", "status": 404}])",
       "page 4 of 6 (URL/en/view/bbb/0003/4): status code error: 404 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    ClientOptions client;
    client.backoffBase = 5ms;  // five attempts of every 500 in a few tens of milliseconds
    Error err = run(c.rules, client);
    ASSERT_TRUE(err);
    std::string expected = std::regex_replace(c.message, std::regex("URL"), site->url(""));
    EXPECT_EQ(err.message(), expected);
    EXPECT_FALSE(fs::exists(pdfPath()));
  }
}

// The working directories left under TMPDIR.
std::vector<fs::path> workDirs(const fs::path& tmp) {
  return {fs::directory_iterator(tmp), fs::directory_iterator()};
}

// Once the pages are in the PDF their directory goes; one that cannot be removed is a
// warning, and the book is still done.
TEST_F(DownloadDriver, WrittenPdfTakesItsWorkingDirectoryAlong) {
  struct StrayEntry : Progress {
    fs::path tmp;
    void pagesFound(std::size_t) override {
      for (const fs::path& dir : workDirs(tmp)) fs::create_directory(dir / "stray");
    }
  };
  for (bool stray : {false, true}) {
    SCOPED_TRACE(stray ? "a directory that cannot be removed" : "removed");
    info->text.clear();
    StrayEntry progress;
    progress.tmp = work.path;
    Error err = run("[]", ClientOptions{}, stray ? &progress : nullptr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(fs::exists(pdfPath()));
    const std::vector<fs::path> left = workDirs(work.path);
    if (!stray) {
      EXPECT_TRUE(left.empty());
      EXPECT_EQ(info->text.find("WARNING"), std::string::npos) << info->text;
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(std::regex_search(
        info->text, std::regex("\nWARNING: [0-9/]+ [0-9:]+ working directory not removed: "
                               "remove " +
                               (left[0] / "stray").string() + ": .+\n$")))
        << info->text;
    fs::remove_all(left[0]);
  }
}

}  // namespace
}  // namespace vellix
