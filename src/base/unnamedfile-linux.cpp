/*
 * Opens a file without a name and later links it to a path, through its /proc entry or else
 * through the descriptor itself.
 */
#include "base/platform.h"
#if VELLIX_LINUX

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unnamedfile.h"

namespace vellix {

namespace {

std::string procPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

int openUnnamedFile(const std::string& dir, int flags, mode_t mode) {
  return ::open(dir.c_str(), O_TMPFILE | flags, mode);
}

bool procNamesFile(int fd) {
  struct stat viaProc, viaFd;
  return ::stat(procPath(fd).c_str(), &viaProc) == 0 && ::fstat(fd, &viaFd) == 0 &&
         viaProc.st_dev == viaFd.st_dev && viaProc.st_ino == viaFd.st_ino;
}

int linkUnnamedFile(int fd, const char* path) {
  // AT_SYMLINK_FOLLOW links the file behind the /proc entry, not the entry.
  if (::linkat(AT_FDCWD, procPath(fd).c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return 0;
  // Only ENOENT leads to this second try; others, such as EEXIST, are returned.
  if (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

}  // namespace vellix

#endif
