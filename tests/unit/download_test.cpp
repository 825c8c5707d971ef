#include "front/downloadwith.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>

#include "base/sha256.h"
#include "fake_runner.h"
#include "memory_page_store.h"
#include "site/librarysite.h"
#include "store/workdir.h"
#include "test_files.h"
#include "test_site.h"
#include "vellix/logger.h"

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

// The driver on a client whose runner plays the site's answers: no network, no site
// process, the binding recorded instead of a PDF written.
namespace vellix {
namespace {

using testing::FakeRunner;
using testing::Play;
using testfiles::tinyJpeg;

const std::string kBase = "https://site.test";
const std::string kThumbs = kBase + "/en/thumbs/bbb/0003";

std::string viewUrl(std::size_t page) {
  return kBase + "/en/view/bbb/0003/" + std::to_string(page);
}
std::string imageUrl(std::size_t page, const std::string& size = "medium") {
  return kBase + "/img/" + std::to_string(page) + "/" + size;
}
std::string imageBytes(std::size_t page) {
  return tinyJpeg("page " + std::to_string(page));
}

// A 200 answer whose length the transport vouches for.
Play answer(std::string body, std::vector<std::string> headers = {}) {
  Play p;
  p.facts.contentLength = static_cast<std::int64_t>(body.size());
  p.body = std::move(body);
  p.headers = std::move(headers);
  return p;
}

Play status(const std::string& line) {
  Play p;
  p.statusLine = "HTTP/1.1 " + line;
  p.body.clear();
  p.facts.contentLength = 0;
  return p;
}

std::string thumbnails(std::size_t pages) {
  std::string html = "<html><body>";
  for (std::size_t n = 1; n <= pages; ++n) {
    html += "<div class=\"thumbnail-image\"><a href=\"" + viewUrl(n) + "\">" +
            std::to_string(n) + "</a></div>";
  }
  return html + "</body></html>";
}

std::string pageView(std::size_t page, const std::vector<std::string>& sizes) {
  std::string html = "<html><body><ul class=\"download-page-list\">";
  for (const std::string& size : sizes) {
    html += "<li><a href=\"" + imageUrl(page, size) + "\">" + size + "</a></li>";
  }
  return html + "</ul></body></html>";
}

struct Bound {
  std::string pdfPath;
  std::vector<PageFile> pages;
  std::vector<std::string> bytes;  // each page file's, as the binding found it
};

// A page file's bytes as the binding reads them.
std::string readThrough(PageStore& store, const std::string& path) {
  Result<std::unique_ptr<PageReader>> reader = store.openForRead(path);
  if (reader.err) return "(" + reader.err.message() + ")";
  Result<std::uint64_t> size = reader.value->size();
  std::string bytes;
  char buf[4096];
  (void)reader.value->copyFromStart(size.value, buf, [&](const char* p, std::size_t n) {
    bytes.append(p, n);
    return 0;
  });
  return bytes;
}

struct CountingProgress : Progress {
  int viewsRead = 0, imagesDone = 0, imagesReused = 0, pdfsSaved = 0;
  void pageViewRead() override { ++viewsRead; }
  void imageDone() override { ++imagesDone; }
  void imageReused() override { ++imagesReused; }
  void saved(const std::string&, std::uint64_t) override { ++pdfsSaved; }
};

// The file system's store, except that the earlier copy of the first page goes just
// before it is put in place: between the journal's check of it and the site's answer.
class EarlierFirstPageGoes : public PageStore {
 public:
  Error create(const std::string& path) override { return files_.create(path); }
  Result<std::unique_ptr<PageWriter>> openForWrite(const std::string& path,
                                                   bool truncate) override {
    return files_.openForWrite(path, truncate);
  }
  Error truncate(const std::string& path) override { return files_.truncate(path); }
  Error placeEarlier(const std::string& from, const std::string& to) override {
    if (to.ends_with("/" + pageFileName(0))) fs::remove(from);
    return files_.placeEarlier(from, to);
  }
  Result<std::unique_ptr<PageReader>> openForRead(const std::string& path) override {
    return files_.openForRead(path);
  }

 private:
  PageStore& files_ = filePageStore();
};

// A book of `pages` pages, each page view linking its image in two sizes, played on a
// fresh client for each run.
class PlayedBook : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                          "no_proxy", "REQUEST_METHOD", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
  }

  // The site's answers for a whole book; a test changes those it needs to.
  void book(std::size_t pages) {
    auto runner = std::make_unique<FakeRunner>();
    fake = runner.get();
    ClientOptions o;
    o.backoffBase = 1ms;
    o.throttlePause = 1ms;
    o.stallTimeout = 2s;
    o.pageStore = store;
    client = std::make_unique<HttpClient>(o, std::move(runner));
    fake->plays[kThumbs] = {answer(thumbnails(pages))};
    for (std::size_t n = 1; n <= pages; ++n) {
      fake->plays[viewUrl(n)] = {answer(pageView(n, {"small", "medium"}))};
      fake->plays[imageUrl(n)] = {answer(imageBytes(n))};
    }
  }

  Error run() {
    bound.reset();
    ClientSite site(*client, kBase);
    DownloadConfig config;
    config.baseUrl = kBase;
    config.progress = &progress;
    config.resume = resume;
    DownloadParts parts{*client, site, *store,
                        [this](const std::vector<PageFile>& pages, const std::string& pdfPath,
                               Writer&, PageStore& from) {
                          bound = Bound{pdfPath, pages, {}};
                          for (const PageFile& p : pages) {
                            bound->bytes.push_back(readThrough(from, p.path));
                          }
                          return bindError;
                        }};
    Logger logger = initLogger(discardWriter(), info, info, discardWriter());
    return downloadBook(config, parts, (out.path / "books").string(), "medium", "bbb/0003",
                        logger);
  }

  // The positions in the runner's log of the attempts at `url`.
  std::vector<std::size_t> startsOf(const std::string& url) const {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < fake->started.size(); ++i) {
      if (fake->started[i].url == url) at.push_back(i);
    }
    return at;
  }

  std::vector<fs::path> workDirs() const {
    return {fs::directory_iterator(tmp.path), fs::directory_iterator()};
  }

  TempDir tmp, out, state;
  ScopedEnv tmpdir{"TMPDIR", tmp.path.string()};
  ScopedEnv stateHome{"XDG_STATE_HOME", state.path.string()};
  MemoryPageStore memory;
  PageStore* store = &memory;  // the client's and the driver's
  FakeRunner* fake = nullptr;
  std::unique_ptr<HttpClient> client;
  std::shared_ptr<MemoryWriter> info = std::make_shared<MemoryWriter>();
  CountingProgress progress;
  bool resume = false;
  Error bindError;
  std::optional<Bound> bound;
};

TEST_F(PlayedBook, BindsEveryPageInPageOrderWhicheverArrivesFirst) {
  const std::size_t pages = 4;
  book(pages);
  // The first page's image arrives last.
  for (std::size_t n = 1; n <= pages; ++n) {
    fake->plays[imageUrl(n)].front().answerAfter = std::chrono::milliseconds(40 * (pages - n));
  }
  Error err = run();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->pdfPath, (out.path / "books" / "bbb_0003.pdf").string());
  ASSERT_EQ(bound->pages.size(), pages);
  for (std::size_t i = 0; i < pages; ++i) {
    SCOPED_TRACE(i);
    const PageFile& page = bound->pages[i];
    EXPECT_EQ(page.label, "page " + std::to_string(i + 1) + " of 4");
    EXPECT_EQ(fs::path(page.path).filename(), pageFileName(i));
    EXPECT_EQ(fs::path(page.path).parent_path(), fs::path(bound->pages[0].path).parent_path());
    EXPECT_EQ(bound->bytes[i], imageBytes(i + 1));
    EXPECT_EQ(page.length, imageBytes(i + 1).size());
    EXPECT_EQ(page.sha256, sha256Hex(imageBytes(i + 1)));
  }
  EXPECT_EQ(progress.viewsRead, 4);
  EXPECT_EQ(progress.imagesDone, 4);
  // Each image goes out while the later page views are still being read.
  for (std::size_t n = 1; n + 2 <= pages; ++n) {
    ASSERT_EQ(startsOf(imageUrl(n)).size(), 1u);
    EXPECT_LT(startsOf(imageUrl(n))[0], startsOf(viewUrl(n + 2))[0]) << "image " << n;
  }
  EXPECT_TRUE(startsOf(imageUrl(1, "small")).empty());
  EXPECT_TRUE(workDirs().empty()) << "the bound pages' directory goes";
  EXPECT_EQ(client->round(), false) << "nothing of the run is left in the client";
}

TEST_F(PlayedBook, ALostPageIsNamedAndNothingIsBound) {
  struct Case {
    const char* name;
    std::string url;  // answered as `play` says
    Play play;
    std::string message;
    std::size_t viewsRead;  // by the time the run ended
  };
  Play noMedium = answer(pageView(2, {"small", "large"}));
  const Case cases[] = {
      {"page view 404", viewUrl(2), status("404 Not Found"),
       "page 2 of 3 (" + viewUrl(2) + "): status code error: 404 404 Not Found", 1},
      {"image 404", imageUrl(2), status("404 Not Found"),
       "page 2 of 3 (" + imageUrl(2) + "): status code error: 404 404 Not Found", 3},
      {"no such size", viewUrl(2), noMedium,
       "page 2 of 3 (" + viewUrl(2) + "): no \"medium\" image on its page view", 2},
      {"no pages", kThumbs, answer("<html><body><p>maintenance</p></body></html>"),
       "no pages found on the thumbnails page " + kThumbs, 0},
      {"unknown book", kThumbs, status("404 Not Found"),
       "book bbb/0003 not found: status code error: 404 404 Not Found", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    book(3);
    // A page view without the link is asked twice.
    fake->plays[c.url] = {c.play, c.play};
    Error err = run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_FALSE(bound) << "nothing is bound";
    EXPECT_EQ(progress.viewsRead, static_cast<int>(c.viewsRead));
    progress.viewsRead = 0;
    EXPECT_EQ(client->round(), false) << "nothing of the run is left in the client";
  }
}


// A run that failed keeps what arrived; the next asks the site whether each earlier page
// is still current, and takes the earlier copy when it is, or the page afresh when that
// copy went in the meantime. On the file system: the journal checks the files there.
TEST_F(PlayedBook, ResumesFromThePagesAnEarlierRunKept) {
  resume = true;
  EarlierFirstPageGoes goes;
  for (bool vanishes : {false, true}) {
    SCOPED_TRACE(vanishes ? "the earlier copy of page 1 goes before its answer" : "kept");
    store = &filePageStore();
    book(3);
    for (std::size_t n = 1; n <= 3; ++n) {
      fake->plays[imageUrl(n)] = {answer(imageBytes(n), {"ETag: \"v" + std::to_string(n) + "\""})};
    }
    // Every page arrives and is journaled; the run fails only at its end.
    bindError = Error("bind failed");
    ASSERT_TRUE(run());
    ASSERT_EQ(workDirs().size(), 1u) << "a failed run keeps its pages";

    bindError = Error();
    if (vanishes) store = &goes;
    book(3);
    progress = CountingProgress();
    fake->plays[imageUrl(1)] = {status("304 Not Modified"), answer(tinyJpeg("page 1, again"))};
    fake->plays[imageUrl(2)] = {status("304 Not Modified")};
    fake->plays[imageUrl(3)] = {status("304 Not Modified")};
    Error err = run();
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->bytes, (std::vector<std::string>{
                                vanishes ? tinyJpeg("page 1, again") : imageBytes(1),
                                imageBytes(2), imageBytes(3)}));
    EXPECT_EQ(bound->pages[0].sha256, sha256Hex(bound->bytes[0]));
    EXPECT_EQ(progress.imagesReused, vanishes ? 2 : 3);
    EXPECT_EQ(startsOf(imageUrl(1)).size(), vanishes ? 2u : 1u);
    // Asked whether it changed since, by the strong ETag it came with; afresh, plainly.
    EXPECT_EQ(fake->startedFor(imageUrl(2))[0].ask.headers,
              std::vector<std::string>{"If-None-Match: \"v2\""});
    if (vanishes) {
      EXPECT_TRUE(fake->startedFor(imageUrl(1))[1].ask.headers.empty());
    }
    EXPECT_TRUE(workDirs().empty()) << "the book is done: the earlier run's directory goes too";
  }
}

// The binding's error comes back as it is, and the pages stay for a run to resume from.
TEST_F(PlayedBook, AFailedBindingKeepsThePages) {
  book(2);
  bindError = Error("page 2 of 2: changed since it arrived");
  Error err = run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "page 2 of 2: changed since it arrived");
  ASSERT_TRUE(bound);
  EXPECT_EQ(workDirs().size(), 1u);
  EXPECT_EQ(progress.pdfsSaved, 0);
}

}  // namespace
}  // namespace vellix
