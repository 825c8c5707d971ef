// JPEG registration from arbitrary bytes: it must agree with the header reader
// on what is a JPEG frame and on its size.
#include <cstdint>
#include <cstdlib>

#include "image/imagehdr.h"
#include "image/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vellix::Result<vellix::JpegImage> img = vellix::parseJpeg(data, size);
  auto hdr = vellix::readImageHeader(data, size);
  const bool isJpeg = hdr && hdr->format == vellix::ImageFormat::Jpeg;
  if (!img.err) {
    if (!isJpeg || hdr->width != img.value.width || hdr->height != img.value.height) std::abort();
  } else if (isJpeg && img.err.message().rfind("image JPEG buffer", 0) != 0) {
    // A readable JPEG header may only be refused for its colour coding.
    std::abort();
  }
  return 0;
}
