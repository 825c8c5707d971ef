#include "download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace fs = std::filesystem;
using vellix::makeDirAll;
using vellix::makeWorkDir;
using vellix::pdfFileName;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vellix-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(const char* n, const std::string& value) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
    ::setenv(n, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

}  // namespace

TEST(PageFileName, SixDigitsAtLeast) {
  EXPECT_EQ(vellix::pageFileName(0), "000000.jpg");
  EXPECT_EQ(vellix::pageFileName(41), "000041.jpg");
  EXPECT_EQ(vellix::pageFileName(999999), "999999.jpg");
  EXPECT_EQ(vellix::pageFileName(1000000), "1000000.jpg");
}

TEST(PdfFileName, ReplacesEverySlash) {
  EXPECT_EQ(pdfFileName("bbb/0003"), "bbb_0003.pdf");
  EXPECT_EQ(pdfFileName("a/b/c"), "a_b_c.pdf");
  EXPECT_EQ(pdfFileName("plain"), "plain.pdf");
  EXPECT_EQ(pdfFileName("/x/"), "_x_.pdf");
}

TEST(MakeWorkDir, FreshPrivateDirectoryUnderTmpdir) {
  TempDir parent;
  ScopedEnv tmpdir("TMPDIR", parent.path.string());
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto dir = makeWorkDir();
    ASSERT_FALSE(dir.err) << dir.err.message();
    fs::path p(dir.value);
    EXPECT_EQ(p.parent_path(), parent.path);
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("vellix[0-9]{9}")))
        << p.filename();
    struct stat st {};
    ASSERT_EQ(::stat(dir.value.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0077, 0u) << "others must not read the pages being fetched";
    seen.insert(dir.value);
  }
  EXPECT_EQ(seen.size(), 3u) << "every run gets a directory of its own";
}

TEST(MakeWorkDir, MissingTemporaryLocationFails) {
  TempDir parent;
  ScopedEnv tmpdir("TMPDIR", (parent.path / "missing").string());
  auto dir = makeWorkDir();
  ASSERT_TRUE(dir.err);
  EXPECT_NE(dir.err.message().find("no such file or directory"), std::string::npos)
      << dir.err.message();
}

TEST(MakeDirAll, CreatesParentsAndAcceptsExisting) {
  TempDir root;
  const std::string cases[] = {"out", "out/sub/deeper", "out//x/./", "out/sub/deeper/"};
  for (const std::string& rel : cases) {
    std::string p = (root.path / rel).string();
    EXPECT_FALSE(makeDirAll(p)) << rel;
    EXPECT_TRUE(fs::is_directory(p)) << rel;
  }
  EXPECT_FALSE(makeDirAll(root.path.string()));
}

TEST(MakeDirAll, FailsOnFileInThePathAndEmptyName) {
  TempDir root;
  std::ofstream(root.path / "file") << "x";
  vellix::Error err = makeDirAll((root.path / "file" / "sub").string());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();

  err = makeDirAll((root.path / "file").string());
  ASSERT_TRUE(err) << "a file where the directory should be";

  err = makeDirAll("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir : no such file or directory");
}
