#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace vellix
