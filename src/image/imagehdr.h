#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "image/jpeg.h"

namespace vellix {

struct ImageHeader {
  ImageFormat format;
  std::uint32_t width;
  std::uint32_t height;
};

// Recognises JPEG, PNG and GIF by their signatures and reads the size in pixels,
// reading `fd` from its current position (the file's start) in small chunks,
// only a little past the header; the position is left there. nullopt when the header cannot be
// read: unknown signature, empty or cut-short data, a directory, or a JPEG frame kind that is not
// supported.
std::optional<ImageHeader> readImageHeader(int fd);
std::optional<ImageHeader> readImageHeader(const std::uint8_t* data, std::size_t size);

// The header together with what the JPEG frame says about colours, so that a
// page needs only one header parse. `jpeg` is meaningful for ImageFormat::Jpeg.
struct ImageInfo {
  ImageHeader header;
  JpegFrame jpeg;
};

std::optional<ImageInfo> readImageInfo(ByteStream& in);

}  // namespace vellix
