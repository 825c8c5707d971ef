#include "store/pagestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/platform.h"
#include "base/syserror.h"

namespace vellix {
namespace {

class FileWriter : public PageWriter {
 public:
  FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriter() override { (void)close(); }

  Error write(const char* data, std::size_t len) override {
    if (fd_ < 0) return pathError("write", path_, EBADF);
    if (int err = writeAll(fd_, data, len)) return pathError("write", path_, err);
    return {};
  }

  Error close() override {
    if (fd_ < 0) return {};
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return pathError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// A page file the store opened: closed with its reader.
class FileReader : public DescriptorReader {
 public:
  using DescriptorReader::DescriptorReader;
  ~FileReader() override { ::close(fd()); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
};

// A copy where a hard link cannot be made (another file system, one without links).
Error copyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return pathError("open", from, noFollowErrno(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return pathError("open", to, e);
  }
  Error err;
  std::vector<char> buf(64 * 1024);
  const CopyEnd end = vellix::copyFromStart(
      in, std::nullopt, buf, [out](const char* p, std::size_t n) { return writeAll(out, p, n); });
  if (end.side == CopyEnd::Side::Write) {
    err = pathError("write", to, end.errnum);
  } else if (end) {
    err = pathError("read", from, end.errnum);
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = pathError("close", to, errno);
  return err;
}

class FileStore : public PageStore {
 public:
  Error create(const std::string& path) override {
#if VELLIX_LINUX
    // Made without being opened, so that the page file is opened for writing once, when
    // its bytes come: an open and a close fewer per page. A file that is there already
    // (a page started again) is emptied, as O_TRUNC would. Linux makes regular files so;
    // elsewhere mknod may need privileges, and a file system may refuse: then the open.
    if (::mknod(path.c_str(), S_IFREG | 0666, 0) == 0) return {};
    const int made = errno;
    if (made == EEXIST && ::truncate(path.c_str(), 0) == 0) return {};
    if (made != EEXIST && made != EPERM && made != EINVAL && made != EOPNOTSUPP) {
      return pathError("open", path, made);
    }
#endif
    return openToCreate(path);
  }

  static Error openToCreate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return pathError("open", path, errno);
    ::close(fd);
    return {};
  }

  Result<std::unique_ptr<PageWriter>> openForWrite(const std::string& path,
                                                   bool truncate) override {
    // Truncating an empty file anyway makes ext4 write the file back on close, which
    // costs CPU for nothing: only a file an earlier attempt wrote is emptied.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
    if (fd < 0) return pathError("open", path, errno);
    return std::unique_ptr<PageWriter>(std::make_unique<FileWriter>(fd, path));
  }

  Error truncate(const std::string& path) override {
    if (::truncate(path.c_str(), 0) != 0) return pathError("truncate", path, errno);
    return {};
  }

  Error placeEarlier(const std::string& from, const std::string& to) override {
    ::unlink(to.c_str());
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    return copyFile(from, to);
  }

  Result<std::unique_ptr<PageReader>> openForRead(const std::string& path) override {
    // O_NONBLOCK: a stray FIFO is read as empty instead of hanging the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    return std::unique_ptr<PageReader>(std::make_unique<FileReader>(fd, path));
  }
};

}  // namespace

Result<std::uint64_t> DescriptorReader::size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return pathError("read", path_, errno);
  return static_cast<std::uint64_t>(st.st_size);
}

CopyEnd DescriptorReader::copyFromStart(std::uint64_t size, std::span<char> buf,
                                        const CopySink& sink) {
  return vellix::copyFromStart(fd_, size, buf, sink);
}

PageStore& filePageStore() {
  static FileStore store;
  return store;
}

}  // namespace vellix
