#include "base/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_files.h"

namespace fs = std::filesystem;
using testfiles::TempDir;
using vellix::CopyEnd;
using vellix::copyFromStart;
using vellix::makeDirAll;

TEST(MakeDirAll, CreatesParentsAndAcceptsExisting) {
  TempDir root;
  // Order matters: "out" exists when "out/sub/deeper" is made, and the last entry repeats that
  // directory with a trailing slash.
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
  // The temporary stream closes at the end of this statement, so the file is on disk before
  // makeDirAll meets it.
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

TEST(MakeDirAll, EveryMadeElementGetsTheMode) {
  TempDir root;
  // With a zero umask no mode bits are masked, so a parent made with wider permissions than 0700
  // would show. The old mask returns before the assertion, which could leave the test early.
  const mode_t old = ::umask(0);
  vellix::Error err = makeDirAll((root.path / "a" / "b").string(), 0700);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  for (const fs::path& p : {root.path / "a", root.path / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

// A source of 10 bytes copied through a 4-byte buffer: whole, in part, to its end,
// short, and with a sink that fails; the file offset is never moved.
TEST(CopyFromStart, ExactlyWhatIsAskedThroughASmallBuffer) {
  TempDir root;
  const fs::path src = root.path / "src";
  std::ofstream(src) << "0123456789";
  const int fd = ::open(src.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Offset 3 differs from the copy's start, so a copy using the shared offset would begin with
  // "3", not "0".
  ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);
  const struct {
    std::optional<std::uint64_t> size;
    int sinkErrAt;  // the sink fails once it holds this many bytes, -1 never
    std::string copied;
    CopyEnd::Side side;
    int errnum;
  } cases[] = {
      {10, -1, "0123456789", CopyEnd::Side::None, 0},
      {6, -1, "012345", CopyEnd::Side::None, 0},
      {0, -1, "", CopyEnd::Side::None, 0},
      {std::nullopt, -1, "0123456789", CopyEnd::Side::None, 0},
      {11, -1, "0123456789", CopyEnd::Side::Read, 0},  // the file ended early
      {10, 4, "0123", CopyEnd::Side::Write, ENOSPC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size ? std::to_string(*c.size) : "to the end");
    std::string got;
    char buf[4];
    const CopyEnd end = copyFromStart(fd, c.size, buf, [&](const char* p, std::size_t n) {
      got.append(p, n);
      // With sinkErrAt 4, the first full buffer brings got to 4 bytes and ENOSPC stops the copy at
      // "0123".
      return c.sinkErrAt >= 0 && got.size() >= static_cast<std::size_t>(c.sinkErrAt) ? ENOSPC : 0;
    });
    EXPECT_EQ(got, c.copied);
    EXPECT_EQ(end.side, c.side);
    EXPECT_EQ(end.errnum, c.errnum);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);
  }
  ::close(fd);

  char buf[4];
  // A failed read carries its errno, whereas the early end in the 11-byte case reports Side::Read
  // with errnum 0.
  const CopyEnd bad = copyFromStart(-1, 4, buf, [](const char*, std::size_t) { return 0; });
  EXPECT_EQ(bad.side, CopyEnd::Side::Read);
  EXPECT_EQ(bad.errnum, EBADF);
}
