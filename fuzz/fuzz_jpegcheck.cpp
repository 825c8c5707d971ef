// The JPEG structure check from arbitrary bytes: however the body is split into chunks, the
// verdict must be the one for the whole body in one piece; once broken it stays broken, with
// the same reason.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "image/imagehdr.h"
#include "image/jpeg.h"
#include "image/jpegcheck.h"

namespace {

// The problem without its closing "(N bytes)".
std::string reason(const vellix::JpegCheck& c) {
  std::string p = c.problem();
  return p.substr(0, p.rfind(" ("));
}

bool same(const vellix::JpegCheck& a, const vellix::JpegCheck& b) {
  return a.problem() == b.problem() && a.kind() == b.kind() && a.broken() == b.broken() &&
         a.bytes() == b.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vellix::JpegCheck one;
  one.feed(data, size);

  // Chunk sizes taken from the input's own bytes, last byte first, so that a mutation moves
  // the splits too: mostly a few bytes, now and then a few kilobytes.
  vellix::JpegCheck chunked;
  bool broken = false;
  std::string why;
  for (std::size_t at = 0, k = size; at < size;) {
    const std::uint8_t b = data[--k];
    const std::size_t n = std::min<std::size_t>(b < 192 ? b % 8 + 1 : (b - 191) * 97, size - at);
    chunked.feed(data + at, n);
    at += n;
    if (broken && (!chunked.broken() || reason(chunked) != why)) std::abort();
    if (chunked.broken() && !broken) {
      broken = true;
      why = reason(chunked);
    }
  }
  if (!same(one, chunked)) std::abort();

  vellix::JpegCheck bytewise;
  for (std::size_t i = 0; i < size; ++i) bytewise.feed(data + i, 1);
  if (!same(one, bytewise)) std::abort();

  const bool soi = size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
  if (soi != (one.kind() == vellix::ImageFormat::Jpeg)) std::abort();
  if (one.broken() && one.problem().empty()) std::abort();
  if (one.problem().empty() && one.kind() != vellix::ImageFormat::Jpeg) std::abort();
  // A page that passes the arrival check has a header the binder reads, and registers.
  if (one.problem().empty() && !vellix::readImageHeader(data, size)) std::abort();
  if (one.problem().empty() && vellix::parseJpeg(data, size).err) std::abort();
  return 0;
}
