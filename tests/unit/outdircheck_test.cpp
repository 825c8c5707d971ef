// The early check of the output directory against the steps it stands in for: on
// each fixture it must answer what making the directory and opening the PDF answer
// later, word for word, and leave the file system as it found it.
#include "front/outdircheck.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/fileio.h"
#include "store/outputfile.h"
#include "base/pathjoin.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// The fixtures and expected messages below spell this name out, so it has to change together with
// them.
constexpr const char* kPdf = "bbb_0003.pdf";

struct Case {
  const char* name;
  std::function<void()> setUp;  // in the fixture directory, as the user of the check
  std::string outDir;
  std::string error;  // "" when both pass
};

// The chmod sets the exact mode whatever the umask, which create_directory alone would not.
void dir(const char* path, mode_t mode = 0755) {
  fs::create_directory(path);
  chmod(path, mode);
}

void file(const char* path, mode_t mode = 0644) {
  testfiles::writeFile(path, "x");
  chmod(path, mode);
}

// Every name under the current directory with its mode, as far as it can be read.
std::string tree() {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           ".", fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Zeroed so that an entry lstat cannot reach adds mode 0 to both snapshots instead of stray
    // bytes that would make them differ.
    struct stat st {};
    lstat(it->path().c_str(), &st);
    out += it->path().string() + " " + std::to_string(st.st_mode) + "\n";
  }
  return out;
}

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

TEST(CheckOutDir, AnswersAsTheLaterStepsWould) {
  // 300 bytes is more than the usual limit of 255 for one name.
  const std::string longName(300, 'n');
  const Case cases[] = {
      {"missing", [] {}, "out", ""},
      {"missing with parents", [] {}, "a/b/c", ""},
      {"current directory", [] {}, ".", ""},
      {"missing, dot at the end", [] {}, "out/.", ""},
      {"existing", [] { dir("out"); }, "out/", ""},
      {"a regular file", [] { file("file"); }, "file", "mkdir file: not a directory"},
      {"under a regular file", [] { file("file"); }, "file/sub/deeper",
       "mkdir file: not a directory"},
      {"empty", [] {}, "", "mkdir : no such file or directory"},
      {"name too long", [] {}, longName, "mkdir " + longName + ": file name too long"},
      {"in a read-only directory", [] { dir("ro", 0555); }, "ro/sub/deeper",
       "mkdir ro/sub: permission denied"},
      {"under a directory that cannot be searched", [] { dir("nox", 0666); }, "nox/sub",
       "mkdir nox/sub: permission denied"},
      {"a read-only directory", [] { dir("ro", 0555); }, "ro",
       "open ro/bbb_0003.pdf: permission denied"},
      {"a read-only directory with a writable older PDF",
       [] {
         // The directory stays writable until the file is in it. Opening an existing file for
         // writing needs permission on the file, not on its directory, so this case passes.
         dir("ro");
         file("ro/bbb_0003.pdf", 0666);
         chmod("ro", 0555);
       },
       "ro", ""},
      {"a read-only older PDF",
       [] {
         dir("out");
         file("out/bbb_0003.pdf", 0444);
       },
       "out", "open out/bbb_0003.pdf: permission denied"},
      {"the PDF's name taken by a directory",
       [] {
         dir("out");
         dir("out/bbb_0003.pdf");
       },
       "out", "open out/bbb_0003.pdf: is a directory"},
  };
  std::string base = (fs::temp_directory_path() / "vellix-outdircheck-XXXXXX").string();
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  // mkdtemp makes the directory 0700, and the child must create its own directory in it as another
  // user.
  chmod(base.c_str(), 0777);
  for (const Case& c : cases) {
    const std::string work = base + "/" + std::to_string(&c - cases);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // Permissions mean nothing to root: run as nobody.
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(3);
      // Made after the change of user, so the child owns its fixtures and may chmod them. A
      // failure here reaches the parent's assertion as wait status 1024, exit code 4.
      if (mkdir(work.c_str(), 0755) != 0 || chdir(work.c_str()) != 0) _exit(4);
      // A temporary file left behind by the check would then land inside the tree being compared.
      setenv("TMPDIR", work.c_str(), 1);
      c.setUp();
      const std::string before = tree();
      // The check and the second snapshot come before the real steps, since those create
      // directories and files themselves.
      const vellix::Error predicted = vellix::checkOutDir(c.outDir, kPdf);
      const bool unchanged = tree() == before;
      vellix::Error real = vellix::makeDirAll(c.outDir);
      vellix::OutputFile out;
      // Opened only if the directories could be made, so `real` keeps the first failure, as for
      // "file", where mkdir already fails.
      if (!real) real = out.open(vellix::slashJoin({c.outDir, kPdf}));
      const std::string report = predicted.message() + '\n' + real.message() + '\n' +
                                 (unchanged ? "unchanged" : "changed");
      (void)!write(fds[1], report.data(), report.size());
      _exit(0);
    }
    // While the parent holds a write end, readAll would never see the end of the pipe.
    close(fds[1]);
    const std::string report = readAll(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
    // A case that passes reports two empty messages, "\n\nunchanged"; a failing one must give the
    // same text twice.
    EXPECT_EQ(report, c.error + '\n' + c.error + "\nunchanged") << c.name;
  }
  // Let the owner of the fixtures clean up behind nobody.
  std::error_code ec;
  // Each directory is opened up before the increment descends into it, so even a 0666 one can be
  // entered and emptied.
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    chmod(it->path().c_str(), 0777);
  fs::remove_all(base, ec);
}

}  // namespace
