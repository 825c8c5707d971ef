// Page files that cannot be made or written, through the client and the driver, with the
// page store in memory failing on cue: the error names the file, the page is not asked
// for again (a full disk stays full), and nothing of the book is bound.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "driver/download.h"
#include "fetcher_fixture.h"
#include "memory_page_store.h"
#include "test_files.h"

namespace vellix {
namespace {

namespace fs = std::filesystem;
using Call = MemoryPageStore::Call;

bool writtenAfterFailure(const std::vector<std::string>& touched, const std::string& file,
                         int failedWrite) {
  int writes = 0;
  for (const std::string& t : touched) {
    if (t.rfind("write " + file + " ", 0) == 0 && ++writes > failedWrite) return true;
  }
  return false;
}

TEST_F(Fetcher, PageStoreFailuresEndTheDownloadNamingTheFile) {
  start("[]", "h2", R"({"bbb/0003": 2, "big/0001": {"pages": 2, "pad_kib": 400}})");
  struct Case {
    const char* what;
    const char* path;
    Call call;
    int nth;
    int errnum;
    std::string message;  // after "Get <url>: "; empty: the request never goes out
    std::string create;   // the message when it never does
  } cases[] = {
      {"the first write, while the body arrives", "/img/big/0001/1/small", Call::Write, 1, ENOSPC,
       "write {f}: no space left on device", ""},
      {"a later write, while the body arrives", "/img/big/0001/1/small", Call::Write, 3, ENOSPC,
       "write {f}: no space left on device", ""},
      {"the only write, once the transfer ended", "/img/bbb/0003/1/small", Call::Write, 1, EIO,
       "write {f}: input/output error", ""},
      {"opening the file to write", "/img/bbb/0003/1/small", Call::OpenWrite, 1, EMFILE,
       "open {f}: too many open files", ""},
      {"creating the file", "/img/bbb/0003/1/small", Call::Create, 1, EACCES, "",
       "open {f}: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryPageStore store;
    store.failOn(c.call, "/000000.jpg", c.nth, c.errnum);
    ClientOptions options = quick();
    options.pageStore = &store;
    HttpClient client(options);
    const std::string file = out + "/000000.jpg";
    const std::size_t asked = requestsFor(c.path).size();
    Error err = downloadOne(client, site->url(c.path), out, "000000.jpg");
    std::string want = c.message.empty() ? c.create : "Get " + site->url(c.path) + ": " + c.message;
    want.replace(want.find("{f}"), 3, file);
    EXPECT_EQ(err.message(), want);
    EXPECT_EQ(requestsFor(c.path).size() - asked, c.message.empty() ? 0u : 1u)
        << "asked for again, or asked for at all";
    EXPECT_FALSE(fs::exists(file)) << "the client wrote past its page store";
    if (c.call != Call::Write) continue;
    // The failed write left nothing of its bytes, and no write came after it.
    EXPECT_FALSE(writtenAfterFailure(store.touched(), file, c.nth));
    Result<std::string> served = fetchBody(client, site->url(c.path));
    ASSERT_FALSE(served.err);
    const std::string kept = store.file(file).value_or("(none)");
    EXPECT_LT(kept.size(), served.value.size());
    EXPECT_EQ(served.value.compare(0, kept.size(), kept), 0) << "not a prefix of the page";
    if (c.nth == 1) {
      EXPECT_EQ(kept, "");
    }
  }
}

// The driver: the lost page's write leads the book's error, led by the page, and nothing
// is bound, so no PDF stands where the book's would.
TEST(PageFaults, FailedPageWriteFailsTheBookNamingPageAndFile) {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                        "no_proxy", "REQUEST_METHOD", "SSL_CERT_DIR", "ALL_PROXY", "all_proxy"}) {
    ::unsetenv(v);
  }
  testfiles::TempDir work, out;
  testsite::Site site(R"({"protocol": "h2", "books": {"bbb/0003": 6}, "rules": []})");
  testfiles::ScopedEnv tmp("TMPDIR", work.path.string());
  testfiles::ScopedEnv ca("SSL_CERT_FILE", site.ca());
  MemoryPageStore store;
  store.failOn(Call::Write, "/000002.jpg", 1, ENOSPC);
  DownloadConfig config;
  config.baseUrl = site.url("");
  config.pageStore = &store;
  Logger logger = initLogger(discardWriter(), discardWriter(), discardWriter(), discardWriter());
  const std::string books = (out.path / "books").string();
  Error err = downloadBookWith(config, books, "medium", "bbb/0003", logger);

  const std::vector<std::string> touched = store.touched();
  auto created = std::find_if(touched.begin(), touched.end(), [](const std::string& t) {
    return t.rfind("create ", 0) == 0 && t.ends_with("/000002.jpg");
  });
  ASSERT_NE(created, touched.end());
  const std::string file = created->substr(7);
  EXPECT_EQ(fs::path(file).parent_path().parent_path(), work.path) << "in the working directory";
  const std::string url = site.url("/img/bbb/0003/3/medium");
  EXPECT_EQ(err.message(), "page 3 of 6 (" + url + "): Get " + url + ": write " + file +
                               ": no space left on device");
  EXPECT_FALSE(fs::exists(books + "/bbb_0003.pdf"));
  EXPECT_TRUE(std::none_of(touched.begin(), touched.end(), [](const std::string& t) {
    return t.rfind("open-read ", 0) == 0;
  })) << "a page was read for binding";
  EXPECT_EQ(store.file(file), "");
}

}  // namespace
}  // namespace vellix
