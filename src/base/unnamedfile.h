#pragma once

#include <sys/types.h>

#include <string>

namespace vellix {

// Files that have no name until they are given one (Linux's O_TMPFILE): the
// kernel frees such a file on any death of the process, so nothing is left
// behind. Builds without them (VELLIX_LINUX is 0) answer EOPNOTSUPP.

// Opens an unnamed regular file in `dir`; `flags` is O_WRONLY or O_RDWR, with
// O_CLOEXEC. Returns the descriptor, or -1 with errno set: EOPNOTSUPP, EISDIR or
// EINVAL where the system or the file system has no unnamed files.
int openUnnamedFile(const std::string& dir, int flags, mode_t mode);

// Whether /proc names the unnamed file open at `fd`, so that linkUnnamedFile
// can work without privileges.
bool procNamesFile(int fd);

// Gives the unnamed file open at `fd` the name `path` (through /proc, else by
// AT_EMPTY_PATH, which needs CAP_DAC_READ_SEARCH). Returns 0 or an errno value.
int linkUnnamedFile(int fd, const char* path);

}  // namespace vellix
