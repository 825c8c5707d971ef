#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vellix/error.h"

namespace vellix {

// The platform's reason for an errno value in lower case ("no such file or directory").
std::string errnoText(int errnum);

// A file system failure worded "<op> <path>: <reason>", e.g. "open /x: permission denied".
Error pathError(std::string_view op, std::string_view path, int errnum);

// The errno of an open with O_NOFOLLOW that met a symbolic link is ELOOP on Linux
// and macOS, EMLINK on FreeBSD: returns ELOOP for both, `errnum` otherwise.
int noFollowErrno(int errnum);

// Writes all `len` bytes to `fd`, going on after interruptions and waiting while a
// non-blocking stream is full. Returns 0, or the errno of the write that failed (EIO
// for a write that wrote nothing).
int writeAll(int fd, const char* data, std::size_t len);

}  // namespace vellix
