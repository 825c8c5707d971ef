/*
 * Makes directory trees by recursing up to the nearest existing parent, and copies files by
 * offset, handing each piece to a sink before reading the next.
 */
#include "base/fileio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/syserror.h"

namespace vellix {

Error makeDirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  // Create the parents first, then this element.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // For "a/b//", `end` stops at 3, so the slash found is the one at 1 and the parent is "a".
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process, or a trailing "/." element, may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, err);
  }
  return {};
}

CopyEnd copyFromStart(int from, std::optional<std::uint64_t> size, std::span<char> buf,
                      const CopySink& sink) {
  std::uint64_t done = 0;
  while (!size || done < *size) {
    std::size_t want = buf.size();
    // The last piece is cut to what remains: 10 bytes through a 4-byte buffer go as 4, 4 and 2.
    if (size) want = static_cast<std::size_t>(std::min<std::uint64_t>(*size - done, want));
    ssize_t n = ::pread(from, buf.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {CopyEnd::Side::Read, errno};
    if (n == 0) {
      if (!size) break;
      return {CopyEnd::Side::Read, 0};
    }
    // The sink must take the whole piece or fail, since no piece is offered twice.
    if (int e = sink(buf.data(), static_cast<std::size_t>(n))) return {CopyEnd::Side::Write, e};
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace vellix
