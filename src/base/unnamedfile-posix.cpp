#include "base/platform.h"
#if !VELLIX_LINUX

#include <cerrno>

#include "base/unnamedfile.h"

// POSIX has no unnamed files: the output file takes its named temporary file.
namespace vellix {

int openUnnamedFile(const std::string&, int, mode_t) {
  errno = EOPNOTSUPP;
  return -1;
}

bool procNamesFile(int) {
  return false;
}

int linkUnnamedFile(int, const char*) {
  return EOPNOTSUPP;
}

}  // namespace vellix

#endif
