// Image headers from arbitrary bytes: read once from memory and once through
// a file descriptor, and both ways must agree.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "image/imagehdr.h"

namespace {

// One file for all inputs, unlinked at once: a plain temporary file, as every
// POSIX system has one.
int scratchFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/fuzz-imagehdr.XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) std::abort();
  ::unlink(path.c_str());
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fromMemory = vellix::readImageHeader(data, size);

  static const int fd = scratchFile();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
      lseek(fd, 0, SEEK_SET) != 0) {
    std::abort();
  }
  auto fromFile = vellix::readImageHeader(fd);

  if (fromMemory.has_value() != fromFile.has_value()) std::abort();
  if (fromMemory &&
      (fromMemory->format != fromFile->format || fromMemory->width != fromFile->width ||
       fromMemory->height != fromFile->height)) {
    std::abort();
  }
  if (fromMemory && (fromMemory->format == vellix::ImageFormat::Jpeg) &&
      (fromMemory->width == 0 || fromMemory->height == 0)) {
    std::abort();
  }
  return 0;
}
