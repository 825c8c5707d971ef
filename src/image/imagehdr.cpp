/*
 * Tells JPEG, PNG and GIF apart by their first bytes and reads the size in pixels from a byte
 * stream. readImageInfo consumes the signature, then hands the same stream to that format's
 * reader, which carries on from the next byte. The readImageHeader overloads wrap a descriptor or
 * a buffer in a source and drop the JPEG colour details.
 */
#include "image/imagehdr.h"

#include <cstring>

namespace vellix {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  // Widened before the shift: as an int, a first byte of 0x80 or more would not fit once shifted
  // by 24.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

constexpr std::uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// After the signature: the first chunk must be a 13-byte IHDR.
std::optional<ImageInfo> readPng(ByteStream& in) {
  // Chunk length, type, width and height, four bytes each.
  std::uint8_t c[16];
  if (!in.read(c, sizeof c)) return std::nullopt;
  if (be32(c) != 13 || std::memcmp(c + 4, "IHDR", 4) != 0) return std::nullopt;
  const std::uint32_t w = be32(c + 8), h = be32(c + 12);
  // Zero and values above 2^31-1 are invalid in an image header chunk.
  if (w == 0 || h == 0 || w > 0x7FFFFFFFu || h > 0x7FFFFFFFu) return std::nullopt;
  return ImageInfo{{ImageFormat::Png, w, h}, {}};
}

// After "GIF8": the version letter pair, then the logical screen size.
std::optional<ImageInfo> readGif(ByteStream& in) {
  std::uint8_t c[6];
  if (!in.read(c, sizeof c) || c[1] != 'a') return std::nullopt;
  // Low byte first, unlike PNG: 0x40 0x01 gives 64 + 256 = 320.
  const std::uint32_t w = std::uint32_t{c[2]} | std::uint32_t{c[3]} << 8;
  const std::uint32_t h = std::uint32_t{c[4]} | std::uint32_t{c[5]} << 8;
  return ImageInfo{{ImageFormat::Gif, w, h}, {}};
}

}  // namespace

std::optional<ImageInfo> readImageInfo(ByteStream& in) {
  std::uint8_t sig[4];
  // Two bytes only: readJpegFrame must start right after the start-of-image marker, and reading
  // four would swallow the marker that follows.
  if (!in.read(sig, 2)) return std::nullopt;
  if (sig[0] == 0xFF && sig[1] == jpegmarker::kSoi) {
    std::optional<JpegFrame> f = readJpegFrame(in);
    if (!f) return std::nullopt;
    return ImageInfo{{ImageFormat::Jpeg, f->width, f->height}, *f};
  }
  if (!in.read(sig + 2, 2)) return std::nullopt;
  if (std::memcmp(sig, kPngSig, 4) == 0) {
    std::uint8_t rest[4];
    if (!in.read(rest, 4) || std::memcmp(rest, kPngSig + 4, 4) != 0) return std::nullopt;
    return readPng(in);
  }
  if (std::memcmp(sig, "GIF8", 4) == 0) return readGif(in);
  return std::nullopt;
}

namespace {

std::optional<ImageHeader> headerFrom(ByteSource& src) {
  ByteStream in(src);
  std::optional<ImageInfo> info = readImageInfo(in);
  if (!info) return std::nullopt;
  return info->header;
}

}  // namespace

std::optional<ImageHeader> readImageHeader(int fd) {
  FdSource src(fd);
  return headerFrom(src);
}

std::optional<ImageHeader> readImageHeader(const std::uint8_t* data, std::size_t size) {
  MemorySource src(data, size);
  return headerFrom(src);
}

}  // namespace vellix
