// The output file's life: what is in the output directory while it is written,
// after commit, after discard and after a signal. Each case runs in a child
// process, so signals, privileges and the test seam stay out of the runner.
#include "store/outputfile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/platform.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using testfiles::readFile;
using testfiles::writeFile;

const std::string kOlder = "an older book\n";

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `body` in a child; returns its wait status. The body ends the child by
// returning true (exit 0) or false (exit 1), or by a signal.
int inChild(const std::function<bool()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

bool put(vellix::OutputFile& f, const std::string& s) {
  return write(f.fd(), s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

using Mode = vellix::OutputFile::TempFileForTesting;

class OutputFileTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vellix-outfile-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    chmod(dir_.c_str(), 0755);
    out_ = dir_ + "/book.pdf";
    writeFile(out_, kOlder);
  }
  void TearDown() override {
    chmod(dir_.c_str(), 0755);
    fs::remove_all(dir_);
  }
  // The child's OutputFile, with the seam as this case's parameter says.
  // Whether the file has a name while it is written: always without unnamed
  // files, and where /proc cannot name one; an unnamed file that fails to be
  // linked only gets one at commit.
  bool named() const {
    switch (GetParam()) {
      case Mode::Default:
      case Mode::NothingCanName:
        return !VELLIX_LINUX;
      case Mode::Named:
      case Mode::ProcCannotName:
        return true;
    }
    return true;
  }
  void seam() const { vellix::OutputFile::tempFileForTesting(GetParam()); }
  // What the directory holds while the new file is open.
  std::vector<std::string> whileOpen() const {
    return named() ? std::vector<std::string>{".book.pdf.tmp", "book.pdf"}
                   : std::vector<std::string>{"book.pdf"};
  }
  static std::vector<std::string> trimmed(std::vector<std::string> v) {
    for (std::string& n : v) {
      if (n.rfind(".book.pdf.tmp", 0) == 0 && n.size() == 21) n.resize(13);
    }
    return v;
  }

  std::string dir_, out_;
};

TEST_P(OutputFileTest, CommitReplacesAndDiscardLeavesTheOlderFile) {
  EXPECT_EQ(0, inChild([&] {
    seam();
    vellix::OutputFile f;
    if (f.open(out_) || !put(f, "half")) return false;
    if (trimmed(names(dir_)) != whileOpen()) return false;
    f.discard();
    if (readFile(out_) != kOlder || names(dir_) != std::vector<std::string>{"book.pdf"}) {
      return false;
    }
    if (f.open(out_) || !put(f, "new content")) return false;
    return !f.commit();
  }));
  EXPECT_EQ(readFile(out_), "new content");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"book.pdf"});
}

TEST_P(OutputFileTest, NewFileTakesTheOlderOnesMode) {
  chmod(out_.c_str(), 0604);
  EXPECT_EQ(0, inChild([&] {
    seam();
    umask(077);
    vellix::OutputFile f;
    return !f.open(out_) && put(f, "new") && !f.commit();
  }));
  EXPECT_EQ(readFile(out_), "new");
  struct stat st;
  ASSERT_EQ(stat(out_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

TEST_P(OutputFileTest, SignalWhileWritingLeavesNothingAndEndsByIt) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(sig);
    int status = inChild([&] {
      seam();
      vellix::OutputFile f;
      if (f.open(out_) || !put(f, "half")) return false;
      raise(sig);
      return false;
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(readFile(out_), kOlder);
    EXPECT_EQ(names(dir_), std::vector<std::string>{"book.pdf"});
  }
}

TEST_P(OutputFileTest, IgnoredSignalStaysIgnoredAndHandlersGoAfterCommit) {
  EXPECT_EQ(0, inChild([&] {
    seam();
    signal(SIGHUP, SIG_IGN);
    vellix::OutputFile f;
    if (f.open(out_) || !put(f, "new")) return false;
    raise(SIGHUP);
    if (f.commit()) return false;
    struct sigaction sa;
    sigaction(SIGTERM, nullptr, &sa);
    return sa.sa_handler == SIG_DFL;
  }));
  EXPECT_EQ(readFile(out_), "new");
}

// A writable output in a directory the user may not write: the older file
// stays until commit, which overwrites the same file.
TEST_P(OutputFileTest, ReadOnlyDirectoryWritesInPlaceAtCommit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  chmod(out_.c_str(), 0666);
  chmod(dir_.c_str(), 0555);
  struct stat before;
  ASSERT_EQ(stat(out_.c_str(), &before), 0);
  const std::string staging = dir_ + ".tmp";
  fs::create_directory(staging);
  chmod(staging.c_str(), 0777);
  EXPECT_EQ(0, inChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return false;
    setenv("TMPDIR", staging.c_str(), 1);
    seam();
    vellix::OutputFile f;
    if (f.open(out_) || !put(f, "half")) return false;
    f.discard();
    if (readFile(out_) != kOlder) return false;
    if (f.open(out_) || !put(f, "in place")) return false;
    if (readFile(out_) != kOlder) return false;
    return !f.commit();
  }));
  EXPECT_EQ(readFile(out_), "in place");
  struct stat after;
  ASSERT_EQ(stat(out_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(fs::is_empty(staging));
  fs::remove_all(staging);
}

INSTANTIATE_TEST_SUITE_P(Modes, OutputFileTest,
                         ::testing::Values(Mode::Default, Mode::Named, Mode::ProcCannotName,
                                           Mode::NothingCanName),
                         [](const auto& info) {
                           switch (info.param) {
                             case Mode::Default: return "Default";
                             case Mode::Named: return "Named";
                             case Mode::ProcCannotName: return "ProcCannotName";
                             case Mode::NothingCanName: return "NothingCanName";
                           }
                           return "";
                         });

}  // namespace
