#pragma once

#include <cstddef>
#include <cstdint>

namespace vellix {

// A cheap checksum of a byte stream, fed in pieces of any size: a Fletcher sum (a running
// sum of 64-bit words and a sum of those sums) in four lanes, so that it runs at memory
// speed where SHA-256 runs at about 1.5 GB/s. The binding takes it again from the bytes it
// copies and compares, which proves that the page file is the one that arrived, byte for
// byte, against any accident (a byte changed, a block moved, a file cut or replaced); it is
// no digest, and a file made on purpose to match it would pass.
class PageChecksum {
 public:
  void update(const void* data, std::size_t len);
  // Of the bytes fed so far; feeding may go on afterwards.
  std::uint64_t value() const;

 private:
  void word(std::uint64_t w);

  std::uint64_t sum_[4] = {};
  std::uint64_t sumOfSums_[4] = {};
  std::uint64_t words_ = 0;
  unsigned char tail_[8] = {};
  std::size_t tailLen_ = 0;
};

}  // namespace vellix
