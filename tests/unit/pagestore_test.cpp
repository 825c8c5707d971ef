// The page store: the file system's and the tests' in memory answer alike, so that what a
// test proves with the one holds for the other.

#include "store/pagestore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "memory_page_store.h"
#include "test_files.h"

namespace vellix {
namespace {

namespace fs = std::filesystem;

// One store under test, with a way to look at a file behind its back.
struct Subject {
  const char* name;
  PageStore* store;
  std::function<std::optional<std::string>(const std::string&)> peek;
  std::function<void(const std::string&, const std::string&)> put;
};

class PageStores : public ::testing::Test {
 protected:
  std::vector<Subject> subjects() {
    return {
        {"file system", &filePageStore(),
         [](const std::string& p) -> std::optional<std::string> {
           if (!fs::exists(p)) return std::nullopt;
           return testfiles::readFile(p);
         },
         [](const std::string& p, const std::string& b) { testfiles::writeFile(p, b); }},
        {"memory", &memory, [this](const std::string& p) { return memory.file(p); },
         [this](const std::string& p, const std::string& b) { memory.put(p, b); }},
    };
  }

  std::string path(const std::string& name) const { return (dir.path / name).string(); }

  testfiles::TempDir dir;
  MemoryPageStore memory;
};

std::string readAll(PageReader& r) {
  std::string got;
  std::uint8_t buf[3];
  for (long n; (n = r.read(buf, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), n);
  return got;
}

TEST_F(PageStores, WriteTruncateAndReadAsAFileDoes) {
  for (const Subject& s : subjects()) {
    SCOPED_TRACE(s.name);
    const std::string p = path(std::string(s.name) + ".jpg");
    s.put(p, "left by an earlier run");
    ASSERT_FALSE(s.store->create(p));
    EXPECT_EQ(s.peek(p), "") << "create empties the file";

    Result<std::unique_ptr<PageWriter>> w = s.store->openForWrite(p, false);
    ASSERT_FALSE(w.err) << w.err.message();
    EXPECT_FALSE(w.value->write("abc", 3));
    EXPECT_FALSE(w.value->write("def", 3));
    EXPECT_FALSE(w.value->close());
    EXPECT_EQ(s.peek(p), "abcdef");

    // A retry: the earlier attempt's bytes go, either way.
    w = s.store->openForWrite(p, true);
    ASSERT_FALSE(w.err);
    EXPECT_FALSE(w.value->write("xy", 2));
    EXPECT_FALSE(w.value->close());
    EXPECT_EQ(s.peek(p), "xy");
    EXPECT_FALSE(s.store->truncate(p));
    EXPECT_EQ(s.peek(p), "");

    s.put(p, "0123456789");
    Result<std::unique_ptr<PageReader>> r = s.store->openForRead(p);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value->size().value, 10u);
    std::uint8_t head[4];
    EXPECT_EQ(r.value->read(head, 4), 4);
    // The copy starts at the start whatever was read before, and leaves the reading on.
    std::string copied;
    char buf[4];
    CopyEnd end = r.value->copyFromStart(10, buf, [&](const char* d, std::size_t n) {
      copied.append(d, n);
      return 0;
    });
    EXPECT_FALSE(end);
    EXPECT_EQ(copied, "0123456789");
    EXPECT_EQ(readAll(*r.value), "456789");
    // A file shorter than the length asked for is a read failure with no errno.
    end = r.value->copyFromStart(11, buf, [](const char*, std::size_t) { return 0; });
    EXPECT_EQ(end.side, CopyEnd::Side::Read);
    EXPECT_EQ(end.errnum, 0);
    // What the sink refuses ends the copy on the writing side, with its errno.
    end = r.value->copyFromStart(10, buf, [](const char*, std::size_t) { return ENOSPC; });
    EXPECT_EQ(end.side, CopyEnd::Side::Write);
    EXPECT_EQ(end.errnum, ENOSPC);
  }
}

TEST_F(PageStores, MissingFilesAreNamedInTheError) {
  for (const Subject& s : subjects()) {
    SCOPED_TRACE(s.name);
    const std::string p = path("missing.jpg");
    const std::string missing = "open " + p + ": no such file or directory";
    EXPECT_EQ(s.store->openForRead(p).err.message(), missing);
    EXPECT_EQ(s.store->openForWrite(p, false).err.message(), missing);
    EXPECT_EQ(s.store->placeEarlier(p, path("to.jpg")).message(), missing);
    EXPECT_EQ(s.store->truncate(p).message(), "truncate " + p + ": no such file or directory");
  }
  // The store in memory knows no directories; its failures to create come on cue.
  const std::string inMissingDir = path("gone/000000.jpg");
  EXPECT_EQ(filePageStore().create(inMissingDir).message(),
            "open " + inMissingDir + ": no such file or directory");
}

// An earlier run's copy becomes the page file: the bytes are the same, what stood at the
// page's name before is gone, and the earlier copy itself stays.
TEST_F(PageStores, PlacesAnEarlierCopy) {
  for (const Subject& s : subjects()) {
    SCOPED_TRACE(s.name);
    const std::string from = path(std::string(s.name) + "-earlier.jpg");
    const std::string to = path(std::string(s.name) + "-page.jpg");
    s.put(from, "the earlier page");
    s.put(to, "an empty attempt, longer than the page");
    ASSERT_FALSE(s.store->placeEarlier(from, to));
    EXPECT_EQ(s.peek(to), "the earlier page");
    EXPECT_EQ(s.peek(from), "the earlier page");
  }
}

// The file system's own: a hard link on one file system; where none can be made (here a
// directory), the copy is tried, and its read failure named.
TEST_F(PageStores, FileSystemLinksOrCopies) {
  const std::string target = path("target.jpg");
  testfiles::writeFile(target, "bytes");
  const std::string to = path("page.jpg");
  const std::string sub = path("sub");
  fs::create_directory(sub);
  EXPECT_EQ(filePageStore().placeEarlier(sub, to).message(), "read " + sub + ": is a directory");
  EXPECT_FALSE(filePageStore().placeEarlier(target, to));
  EXPECT_EQ(testfiles::readFile(to), "bytes");
  struct stat a {}, b {};
  ASSERT_EQ(::stat(target.c_str(), &a), 0);
  ASSERT_EQ(::stat(to.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "linked, not copied, on one file system";
}

// The store in memory fails on cue: the chosen call of the chosen file and those after it,
// writing nothing of a failed write, and records every call it took.
TEST(MemoryPageStore, FailsTheNthCallAndRecordsWhatWasTouched) {
  MemoryPageStore store;
  store.failOn(MemoryPageStore::Call::Write, "/b.jpg", 2, ENOSPC);
  ASSERT_FALSE(store.create("/w/a.jpg"));
  ASSERT_FALSE(store.create("/w/b.jpg"));
  auto a = store.openForWrite("/w/a.jpg", false);
  auto b = store.openForWrite("/w/b.jpg", false);
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_FALSE(b.value->write("one", 3));
  EXPECT_FALSE(a.value->write("one", 3));
  EXPECT_FALSE(a.value->write("two", 3));
  EXPECT_EQ(b.value->write("two", 3).message(), "write /w/b.jpg: no space left on device");
  EXPECT_EQ(b.value->write("six", 3).message(), "write /w/b.jpg: no space left on device");
  EXPECT_EQ(store.file("/w/a.jpg"), "onetwo");
  EXPECT_EQ(store.file("/w/b.jpg"), "one");
  EXPECT_EQ(store.touched(), (std::vector<std::string>{
                                 "create /w/a.jpg", "create /w/b.jpg", "open-write /w/a.jpg",
                                 "open-write /w/b.jpg", "write /w/b.jpg 3", "write /w/a.jpg 3",
                                 "write /w/a.jpg 3", "write /w/b.jpg 3", "write /w/b.jpg 3"}));
}

}  // namespace
}  // namespace vellix
