/*
 * Checks two properties of PageChecksum: the value depends on the bytes and not on how they are
 * split between update calls, and typical damage to a file changes it. Both tests work on
 * repeatable pseudo-random bytes and take the sum of one single update as the reference.
 */
#include "base/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace vellix {
namespace {

std::uint64_t sumOf(const std::string& s) {
  PageChecksum c;
  c.update(s.data(), s.size());
  return c.value();
}

// The fixed seed gives the same bytes on each run, so a failure can be reproduced.
std::string noise(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

// The value is the stream's, however the stream is cut into pieces (libcurl's reads on
// arrival, the binding's copy buffer later).
TEST(PageChecksum, SameValueForEveryWayOfCuttingTheStream) {
  const std::string s = noise(1000);
  const std::uint64_t whole = sumOf(s);
  // Both ends are included, so cuts at 0 and 1000 also cover an update with no bytes.
  for (std::size_t cut = 0; cut <= s.size(); ++cut) {
    PageChecksum c;
    c.update(s.data(), cut);
    c.update(s.data() + cut, s.size() - cut);
    ASSERT_EQ(c.value(), whole) << "cut at " << cut;
  }
  for (std::size_t piece : {1, 3, 7, 9, 31, 33, 100}) {
    PageChecksum c;
    for (std::size_t at = 0; at < s.size(); at += piece) {
      // The last piece may be short: with pieces of 7, the one at 994 has 6 bytes.
      c.update(s.data() + at, std::min(piece, s.size() - at));
    }
    EXPECT_EQ(c.value(), whole) << "pieces of " << piece;
  }
  PageChecksum partial;
  partial.update(s.data(), 500);
  EXPECT_EQ(partial.value(), sumOf(s.substr(0, 500)));
  partial.update(s.data() + 500, 500);
  EXPECT_EQ(partial.value(), whole) << "value() spends nothing";
}

// What befalls a page file by accident changes the value.
TEST(PageChecksum, ChangesWithAnyAccidentalDamage) {
  // Five bytes past 4096, so the length is no multiple of 8 and offsets 4096 and 4100 below fall
  // in the tail.
  const std::string s = noise(4096 + 5);
  std::set<std::uint64_t> seen = {sumOf(s)};
  // Each sum joins the set, so a damaged copy must differ from the intact data and also from every
  // damaged copy before it.
  auto differs = [&](const std::string& damaged, const std::string& what) {
    EXPECT_TRUE(seen.insert(sumOf(damaged)).second) << what;
  };
  for (std::size_t at : {0, 1, 7, 8, 31, 32, 2047, 4096, 4100}) {
    for (int bit : {0, 7}) {
      std::string d = s;
      d[at] = static_cast<char>(d[at] ^ (1 << bit));
      differs(d, "bit " + std::to_string(bit) + " of byte " + std::to_string(at));
    }
  }
  std::string swapped = s;
  std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 32);  // one lane
  differs(swapped, "two words of one lane swapped");
  std::string moved = s;
  std::swap_ranges(moved.begin(), moved.begin() + 8, moved.begin() + 8);
  std::swap_ranges(moved.begin() + 64, moved.begin() + 72, moved.begin() + 72);
  differs(moved, "neighbouring words swapped");
  differs(s.substr(0, s.size() - 1), "the last byte cut");
  differs(s + '\0', "a zero byte added");
  differs(std::string(s.size(), '\0'), "zeroed");
  differs("", "emptied");
}

}  // namespace
}  // namespace vellix
