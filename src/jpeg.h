#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "bytestream.h"
#include "vellix/error.h"

namespace vellix {

// What the frame header and the segments before the first scan say about a JPEG.
struct JpegFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  std::uint8_t ids[4] = {};
  bool jfif = false;
  bool adobe = false;
  std::uint8_t adobeTransform = 0;
};

// Parses the segments that follow the start-of-image marker (already consumed)
// up to the first scan. Only Huffman-coded baseline, extended-sequential and
// progressive frames with 8-bit samples and 1, 3 or 4 components are accepted;
// anything else, or a header cut short, gives nullopt.
std::optional<JpegFrame> readJpegFrame(ByteStream& in);

enum class JpegColorSpace { Gray, Rgb, Cmyk };

// The device colour space a PDF reader must use for the DCT data: YCbCr and
// grey decode to DeviceRGB/DeviceGray, four components to DeviceCMYK. Data
// coded as plain RGB are refused.
Result<JpegColorSpace> jpegColorSpace(const JpegFrame& frame);

struct JpegImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  JpegColorSpace colorSpace = JpegColorSpace::Rgb;
};

// Checks in-memory data for embedding as a DCT image: the start-of-image marker,
// the frame header and the colour space.
Result<JpegImage> parseJpeg(const std::uint8_t* data, std::size_t size);

extern const char kMissingSoi[];  // "invalid JPEG format: missing SOI marker"

}  // namespace vellix
