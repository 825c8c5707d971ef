/*
 * Flushes an open descriptor; a directory is opened first just for that.
 */
#include "base/filesync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vellix {

int syncFile(int fd) {
#ifdef F_FULLFSYNC
  // Any refusal falls through to fsync, whose errno is the one reported.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd) == 0 ? 0 : errno;
}

int syncDirectory(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  const int err = syncFile(dfd);
  ::close(dfd);
  return err;
}

}  // namespace vellix
