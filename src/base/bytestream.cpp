/*
 * Turns reads of whatever length the source gives into bytes on demand. A ByteStream refills its
 * window only once pos_ has reached len_, so fill() may overwrite the whole buffer.
 */
#include "base/bytestream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vellix {

long FdSource::read(std::uint8_t* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -1;
  }
}

long MemorySource::read(std::uint8_t* buf, std::size_t n) {
  std::size_t left = size_ - pos_;
  if (n > left) n = left;
  if (n) std::memcpy(buf, data_ + pos_, n);
  pos_ += n;
  return static_cast<long>(n);
}

bool ByteStream::fill() {
  // An end or an error is final: the source is not asked again, and callers see the same result
  // for both.
  if (ended_) return false;
  long r = src_.read(buf_, sizeof buf_);
  if (r <= 0) {
    ended_ = true;
    return false;
  }
  pos_ = 0;
  len_ = static_cast<std::size_t>(r);
  return true;
}

int ByteStream::get() {
  if (pos_ == len_ && !fill()) return -1;
  return buf_[pos_++];
}

// On false, the bytes that came before the end are already in `out` and consumed.
bool ByteStream::read(std::uint8_t* out, std::size_t n) {
  while (n) {
    if (pos_ == len_ && !fill()) return false;
    std::size_t k = len_ - pos_;
    if (k > n) k = n;
    std::memcpy(out, buf_ + pos_, k);
    pos_ += k;
    out += k;
    n -= k;
  }
  return true;
}

bool ByteStream::skip(std::size_t n) {
  while (n) {
    if (pos_ == len_ && !fill()) return false;
    std::size_t k = len_ - pos_;
    if (k > n) k = n;
    pos_ += k;
    n -= k;
  }
  return true;
}

}  // namespace vellix
