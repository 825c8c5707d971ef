#include "store/workdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "test_files.h"

namespace fs = std::filesystem;
using testfiles::ScopedEnv;
using testfiles::TempDir;
using vellix::makeWorkDir;

TEST(PageFileName, SixDigitsAtLeast) {
  EXPECT_EQ(vellix::pageFileName(0), "000000.jpg");
  EXPECT_EQ(vellix::pageFileName(41), "000041.jpg");
  EXPECT_EQ(vellix::pageFileName(999999), "999999.jpg");
  // Six digits is a minimum width: a seventh digit widens the name instead of being cut off.
  EXPECT_EQ(vellix::pageFileName(1000000), "1000000.jpg");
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
    // regex_match must cover the whole name, so a tenth digit or a suffix fails too.
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("vellix[0-9]{9}")))
        << p.filename();
    struct stat st {};
    ASSERT_EQ(::stat(dir.value.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask keeps the group and other bits: 0700 leaves 0, while 0750 would leave 050 and fail.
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
  // The search is case-sensitive, so a message starting with a capital "No such file" would not
  // match.
  EXPECT_NE(dir.err.message().find("no such file or directory"), std::string::npos)
      << dir.err.message();
}

TEST(WorkDirName, PrefixAndNineDigits) {
  const struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"vellix123456789", true},
      {"vellix000000000", true},
      {"vellix12345678", false},    // eight digits
      {"vellix1234567890", false},  // ten
      {"vellix12345678x", false},   // not digits
      {"vellix-23456789", false},
      {"Vellix123456789", false},  // the prefix byte for byte
      {"other1234567890", false},
      {"vellix", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellix::isWorkDirName(c.name), c.ok) << c.name;
  }
}

// What a run makes is what is recognised: the directory makeWorkDir creates and the
// page names inside it pass, under the same temporary location only.
TEST(WorkDirPage, RecognisesWhatARunMakes) {
  TempDir parent;
  ScopedEnv tmpdir("TMPDIR", parent.path.string());
  auto dir = makeWorkDir();
  ASSERT_FALSE(dir.err) << dir.err.message();
  EXPECT_TRUE(vellix::isWorkDirName(fs::path(dir.value).filename().string()));
  // The last two indexes straddle the change in width: for 999999, the i + 1 check below compares
  // 999999.jpg against index 1000000.
  for (std::size_t i : {0u, 7u, 999999u, 1000000u}) {
    const std::string page = dir.value + "/" + vellix::pageFileName(i);
    EXPECT_TRUE(vellix::isWorkDirPage(page, i, parent.path.string())) << page;
    // A trailing slash on the location must not change the answer.
    EXPECT_TRUE(vellix::isWorkDirPage(page, i, parent.path.string() + "/")) << page;
    EXPECT_FALSE(vellix::isWorkDirPage(page, i + 1, parent.path.string())) << "another page's name";
    EXPECT_FALSE(vellix::isWorkDirPage(page, i, (parent.path / "x").string()))
        << "another temporary location";
  }
}

// A resumed page is a hard link into an earlier run's directory, or a copy; a link to
// elsewhere must never take its target with it.
TEST(RemoveWorkDir, RemovesItsOwnEntriesOnly) {
  TempDir parent;
  const fs::path earlier = parent.path / "vellix000000001";
  const fs::path work = parent.path / "vellix000000002";
  fs::create_directory(earlier);
  fs::create_directory(work);
  testfiles::writeFile((earlier / "000000.jpg").string(), "page one");
  testfiles::writeFile((parent.path / "outside").string(), "not ours");
  ASSERT_EQ(::link((earlier / "000000.jpg").c_str(), (work / "000000.jpg").c_str()), 0);
  testfiles::writeFile((work / "000001.jpg").string(), "page two");
  fs::create_symlink(parent.path / "outside", work / "000002.jpg");

  ASSERT_FALSE(vellix::removeWorkDir(work.string()));
  EXPECT_FALSE(fs::exists(work));
  EXPECT_EQ(testfiles::readFile((earlier / "000000.jpg").string()), "page one");
  EXPECT_EQ(testfiles::readFile((parent.path / "outside").string()), "not ours");
}

TEST(RemoveWorkDir, FailureNamesWhatStays) {
  TempDir parent;
  const fs::path work = parent.path / "vellix000000003";
  fs::create_directories(work / "sub");  // never made by a run: not removed
  const vellix::Error err = vellix::removeWorkDir(work.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("remove " + (work / "sub").string() + ": ", 0), 0u)
      << err.message();
  EXPECT_TRUE(fs::exists(work / "sub"));

  const vellix::Error missing = vellix::removeWorkDir((parent.path / "gone").string());
  EXPECT_EQ(missing.message(),
            "open " + (parent.path / "gone").string() + ": no such file or directory");
}
