/*
 * Words errno values as error texts and writes whole buffers to a descriptor, going on after short
 * or interrupted writes.
 */
#include "base/syserror.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vellix {

std::string errnoText(int errnum) {
  std::string text = std::strerror(errnum);
  // The C library capitalises its messages; error texts here are lower case.
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    // "No such file" becomes "no such file", while a text starting with "RPC" keeps its capitals.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += errnoText(errnum);
  return Error(std::move(m));
}

int noFollowErrno(int errnum) {
  return errnum == EMLINK ? ELOOP : errnum;
}

int writeAll(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n > 0) {
      data += n;
      len -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return EIO;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Sleeps without a time limit until the descriptor is writable or in error, instead of
      // spinning on write; an error then shows in the next write.
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return errno;
  }
  return 0;
}

}  // namespace vellix
