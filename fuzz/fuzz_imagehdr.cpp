// Image headers from arbitrary bytes: read once from memory and once through
// a file descriptor, and both ways must agree.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "imagehdr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fromMemory = vellix::readImageHeader(data, size);

  static int fd = memfd_create("fuzz-imagehdr", 0);
  if (fd < 0) std::abort();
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
