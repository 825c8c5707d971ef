#include "base/checksum.h"

#include <cstring>

namespace vellix {
namespace {

std::uint64_t load(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::uint64_t mix(std::uint64_t h) {
  // A finaliser that spreads every input bit over the whole value (splitmix64's).
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

}  // namespace

void PageChecksum::word(std::uint64_t w) {
  const std::size_t lane = words_ & 3;
  sum_[lane] += w;
  sumOfSums_[lane] += sum_[lane];
  ++words_;
}

void PageChecksum::update(const void* data, std::size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  // The lanes follow the stream's own word positions, so any split of it gives one value.
  while (len > 0 && (tailLen_ > 0 || (words_ & 3) != 0 || len < 32)) {
    const std::size_t take = len < 8 - tailLen_ ? len : 8 - tailLen_;
    std::memcpy(tail_ + tailLen_, p, take);
    tailLen_ += take;
    p += take;
    len -= take;
    if (tailLen_ < 8) return;
    word(load(tail_));
    tailLen_ = 0;
  }
  // Four words a step, one a lane: the lanes do not wait on each other.
  std::uint64_t s0 = sum_[0], s1 = sum_[1], s2 = sum_[2], s3 = sum_[3];
  std::uint64_t t0 = sumOfSums_[0], t1 = sumOfSums_[1], t2 = sumOfSums_[2],
                t3 = sumOfSums_[3];
  std::size_t steps = len / 32;
  for (std::size_t i = 0; i < steps; ++i, p += 32) {
    s0 += load(p);
    s1 += load(p + 8);
    s2 += load(p + 16);
    s3 += load(p + 24);
    t0 += s0;
    t1 += s1;
    t2 += s2;
    t3 += s3;
  }
  sum_[0] = s0, sum_[1] = s1, sum_[2] = s2, sum_[3] = s3;
  sumOfSums_[0] = t0, sumOfSums_[1] = t1, sumOfSums_[2] = t2, sumOfSums_[3] = t3;
  words_ += steps * 4;
  len -= steps * 32;
  if (len > 0) update(p, len);
}

std::uint64_t PageChecksum::value() const {
  PageChecksum c = *this;
  if (c.tailLen_ > 0) {
    // The last bytes, padded; the length in the value tells "ab" from "ab\0".
    unsigned char last[8] = {};
    std::memcpy(last, c.tail_, c.tailLen_);
    c.word(load(last));
  }
  std::uint64_t h = mix(words_ * 8 + tailLen_);
  for (int l = 0; l < 4; ++l) {
    h = mix(h ^ c.sum_[l]);
    h = mix(h ^ c.sumOfSums_[l]);
  }
  return h;
}

}  // namespace vellix
