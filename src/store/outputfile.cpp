#include "store/outputfile.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "base/fileio.h"
#include "base/filesync.h"
#include "base/pathjoin.h"
#include "base/syserror.h"
#include "base/unnamedfile.h"

namespace vellix {

namespace {

OutputFile::TempFileForTesting testMode = OutputFile::TempFileForTesting::Default;

bool unnamedAllowed() {
  return testMode != OutputFile::TempFileForTesting::Named;
}

// Whether the unnamed file at `fd` can be given a name at commit() without
// privileges; when not, it is never written to, for want of a way to name it.
bool canBeNamedLater(int fd) {
  return testMode != OutputFile::TempFileForTesting::ProcCannotName && procNamesFile(fd);
}

int linkUnnamed(int fd, const char* name) {
  if (testMode == OutputFile::TempFileForTesting::NothingCanName) return EPERM;
  return linkUnnamedFile(fd, name);
}

// What linkat answers when the file cannot be named this way at all (no /proc,
// no privilege, no unnamed files), rather than for want of room or a fault.
bool cannotName(int err) {
  return err == ENOENT || err == EPERM || err == EACCES || err == EOPNOTSUPP;
}

// --- Removal of a named temporary file when a signal ends the process ---

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kNumSignals = sizeof kSignals / sizeof kSignals[0];

// Written only while the signals are blocked in the writing thread, read by
// the handler; the path is complete before `armed` is set.
char armedPath[PATH_MAX];
volatile sig_atomic_t armed = 0;
struct sigaction previous[kNumSignals];
bool installed[kNumSignals];

extern "C" void removeAndReraise(int sig) {
  // Only async-signal-safe calls: unlink, sigaction, raise.
  const int saved = errno;
  if (armed) ::unlink(armedPath);
  armed = 0;
  for (int i = 0; i < kNumSignals; ++i) {
    if (kSignals[i] == sig && installed[i]) ::sigaction(sig, &previous[i], nullptr);
  }
  // The signal is blocked while its handler runs: it is taken again, with the
  // action from before (by default, ending the process), as soon as we return.
  ::raise(sig);
  errno = saved;
}

class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kSignals) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Call with the signals blocked. A signal the process ignores stays ignored.
void installHandlers() {
  for (int i = 0; i < kNumSignals; ++i) {
    struct sigaction sa {};
    sa.sa_handler = removeAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    installed[i] = false;
    if (::sigaction(kSignals[i], nullptr, &previous[i]) != 0) continue;
    if (!(previous[i].sa_flags & SA_SIGINFO) && previous[i].sa_handler == SIG_IGN) continue;
    installed[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
  }
}

// Call with the signals blocked.
void disarm() {
  armed = 0;
  for (int i = 0; i < kNumSignals; ++i) {
    if (installed[i]) ::sigaction(kSignals[i], &previous[i], nullptr);
    installed[i] = false;
  }
}

// Makes a file under a fresh hidden name beginning with `prefix` by `make`
// (which returns 0 or an errno value), and arms the handler with that name. A
// random suffix keeps apart runs writing the same output. Returns the name, or
// empty with `err` set.
std::string makeArmedName(const std::string& prefix, const std::function<int(const char*)>& make,
                          int& err) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::random_device rd;
  err = EEXIST;
  for (int attempt = 0; attempt < 64 && err == EEXIST; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 8; ++i) name += kDigits[rd() % 36];
    if (name.size() >= PATH_MAX) {
      err = ENAMETOOLONG;
      break;
    }
    SignalBlock block;
    err = make(name.c_str());
    if (err == 0) {
      std::memcpy(armedPath, name.c_str(), name.size() + 1);
      installHandlers();
      armed = 1;
      return name;
    }
  }
  return {};
}

// Gives the file at `fd` the owner and mode in `st`. Owner first: a change of
// owner clears the set-ID bits. Only a privileged process may give the file
// away, so a failure just leaves it ours.
void takeOwnerAndMode(const struct stat& st, int fd) {
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
    (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  ::fchmod(fd, st.st_mode & 07777);
}

// --- Paths ---

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links at the last element of `path` (not in its
// directories, which the kernel follows itself) to the file they name, which
// need not exist. Returns 0 or an errno value.
int resolveLinks(const std::string& path, std::string& out) {
  out = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::vector<char> buf(PATH_MAX);
    ssize_t n = ::readlink(out.c_str(), buf.data(), buf.size());
    if (n < 0) return errno == EINVAL || errno == ENOENT ? 0 : errno;
    if (static_cast<std::size_t>(n) >= buf.size()) return ENAMETOOLONG;
    std::string to(buf.data(), static_cast<std::size_t>(n));
    out = to[0] == '/' ? to : directoryOf(out) + "/" + to;
  }
  return ELOOP;
}

}  // namespace

void OutputFile::tempFileForTesting(TempFileForTesting mode) {
  testMode = mode;
}

OutputFile::~OutputFile() {
  discard();
}

namespace {

// Whether an existing output may be replaced: 0, or the errno value that opening it for
// writing would give.
int replaceFault(const std::string& target, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // The rename below asks only the directory; opening for writing, which this replaces,
  // asks the file.
  return ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 ? errno : 0;
}

// An unnamed file in `dir` that commit() will be able to name, or -1 with `err` set.
int openNameableUnnamed(const std::string& dir, int& err) {
  err = EOPNOTSUPP;
  if (!unnamedAllowed()) return -1;
  // Read as well as written: should naming it fail at commit(), its content is copied
  // to a named file.
  int fd = openUnnamedFile(dir, O_RDWR | O_CLOEXEC, 0666);
  err = errno;
  if (fd >= 0 && !canBeNamedLater(fd)) {
    ::close(fd);
    fd = -1;
    err = EOPNOTSUPP;
  }
  return fd;
}

// Kernels and file systems without unnamed files answer one of these.
bool noUnnamedFiles(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

}  // namespace

Error OutputFile::open(const std::string& output) {
  discard();
  output_ = output;
  if (int e = resolveLinks(output, target_)) return pathError("open", output_, e);
  dir_ = directoryOf(target_);

  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return pathError("open", output_, errno);
  if (exists) {
    if (int e = replaceFault(target_, st)) return pathError("open", output_, e);
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe is written to, never replaced.
      fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd_ < 0) return pathError("open", output_, errno);
      kind_ = Kind::Direct;
      return {};
    }
  }

  int err = 0;
  fd_ = openNameableUnnamed(dir_, err);
  if (fd_ >= 0) kind_ = Kind::Unnamed;
  if (fd_ < 0 && noUnnamedFiles(err)) err = openNamed();
  if (fd_ < 0) {
    // A writable output in a directory that is not: only writing in place is left.
    if (exists && (err == EACCES || err == EPERM)) return openStaged();
    return pathError("open", output_, err);
  }
  if (exists) takeOwnerAndMode(st, fd_);
  return {};
}

int OutputFile::openNamed() {
  int err = 0;
  tmpPath_ = makeArmedName(
      dir_ + "/." + baseOf(target_) + ".tmp",
      [this](const char* name) {
        // O_EXCL with mode 0666 lets the kernel apply the umask (and default
        // ACLs) exactly as for a plain create.
        fd_ = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd_ < 0 ? errno : 0;
      },
      err);
  if (fd_ >= 0) kind_ = Kind::Named;
  return err;
}

// The document goes to a file in the temporary directory that no one can see,
// and is copied over the output at commit(): until then the older output stays.
Error OutputFile::openStaged() {
  const std::string dir = tempLocation();
  if (unnamedAllowed()) fd_ = openUnnamedFile(dir, O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    int err = 0;
    std::string name = makeArmedName(
        dir + "/.vellix-staged.tmp",
        [this](const char* n) {
          fd_ = ::open(n, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          return fd_ < 0 ? errno : 0;
        },
        err);
    if (fd_ < 0) return pathError("open", output_, err);
    SignalBlock block;
    ::unlink(name.c_str());
    disarm();
  }
  kind_ = Kind::Staged;
  return {};
}

Error OutputFile::commit() {
  Error err;
  if (kind_ == Kind::Staged) {
    err = copyIntoPlace();
  } else if (int e = syncFile(fd_); e != 0 && e != EINVAL) {
    // EINVAL: a device or a pipe, which has nothing to sync.
    err = pathError("sync", output_, e);
  }
  if (!err && kind_ == Kind::Unnamed) err = nameUnnamed();
  if (!err) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) err = pathError("close", output_, errno);
  }
  if (!err && kind_ == Kind::Named) {
    SignalBlock block;
    if (::rename(tmpPath_.c_str(), target_.c_str()) == 0) {
      tmpPath_.clear();
      disarm();
    } else {
      err = pathError("open", output_, errno);
    }
  }
  if (err) {
    discard();
    return err;
  }
  kind_ = Kind::None;
  // Make the rename itself durable; a failure here leaves a complete file anyway.
  (void)syncDirectory(dir_);
  return {};
}

// Gives the unnamed file its temporary name, which the signal handler knows;
// from there it goes as a named one. Where it cannot be named, its content is
// copied to a named temporary file that takes its place.
Error OutputFile::nameUnnamed() {
  int err = 0;
  std::string name = makeArmedName(
      dir_ + "/." + baseOf(target_) + ".tmp", [&](const char* n) { return linkUnnamed(fd_, n); },
      err);
  if (!name.empty()) {
    tmpPath_ = std::move(name);
    kind_ = Kind::Named;
    return {};
  }
  if (!cannotName(err)) return pathError("open", output_, err);
  const int unnamed = fd_;
  fd_ = -1;
  err = openNamed();
  Error copied = err ? pathError("open", output_, err) : copyContent(unnamed, fd_);
  struct stat st;
  if (!copied && ::fstat(unnamed, &st) == 0) takeOwnerAndMode(st, fd_);
  ::close(unnamed);
  return copied;
}

Error OutputFile::copyIntoPlace() {
  int out = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return pathError("open", output_, errno);
  Error err = copyContent(fd_, out);
  if (::close(out) != 0 && !err) err = pathError("close", output_, errno);
  return err;
}

// Copies all of `from` to `to` and syncs `to`.
Error OutputFile::copyContent(int from, int to) const {
  struct stat st;
  if (::fstat(from, &st) != 0) return pathError("write", output_, errno);
  std::vector<char> buf(256 * 1024);
  Error err;
  const CopyEnd end =
      copyFromStart(from, static_cast<std::uint64_t>(st.st_size), buf,
                    [to](const char* p, std::size_t n) { return writeAll(to, p, n); });
  if (end.side == CopyEnd::Side::Write) {
    err = pathError("write", output_, end.errnum);
  } else if (end) {
    err = end.errnum ? pathError("read", output_, end.errnum)
                     : Error("read " + output_ + ": unexpected EOF");
  }
  if (!err) {
    if (int e = syncFile(to)) err = pathError("sync", output_, e);
  }
  return err;
}

void OutputFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (kind_ == Kind::Named && !tmpPath_.empty()) {
    SignalBlock block;
    ::unlink(tmpPath_.c_str());
    disarm();
  }
  tmpPath_.clear();
  kind_ = Kind::None;
}

}  // namespace vellix
