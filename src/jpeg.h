#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vellix/error.h"

namespace vellix {

// Where header bytes come from: a file, a pipe or memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `buf`; returns the count, 0 at the end, -1 on error.
  virtual long read(std::uint8_t* buf, std::size_t n) = 0;
};

// Reads a file descriptor from its current position, retrying on EINTR.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  long read(std::uint8_t* buf, std::size_t n) override;

 private:
  int fd_;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  long read(std::uint8_t* buf, std::size_t n) override;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Forward-only buffered reading over a ByteSource. Header parsers pull a few bytes
// at a time, so only a small window of the file is ever held.
class ByteStream {
 public:
  explicit ByteStream(ByteSource& src) : src_(src) {}
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // The next byte, or -1 at the end or on a read error.
  int get();
  // Fills `out` with exactly `n` bytes; false when the source ends first.
  bool read(std::uint8_t* out, std::size_t n);
  bool skip(std::size_t n);

 private:
  bool fill();

  ByteSource& src_;
  std::uint8_t buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool ended_ = false;
};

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
