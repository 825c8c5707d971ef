// Times JpegCheck over large synthetic JPEGs fed in 16 KiB chunks (what libcurl hands a
// write callback), against plain memchr over the same bytes (the floor of any scan for
// 0xFF) and SHA-256 (which every page body goes through already). Two files: entropy-coded
// data as an encoder writes it (0xFF about one byte in 256, each stuffed, a restart marker
// every 4 KiB), and a worst case where every other byte is a stuffed 0xFF. Exits 1 when
// the check is slower than SHA-256 on the typical file.
//
//   vellix-jpegcheckbench [MIB]   size of each file in MiB, default 256
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image/jpegcheck.h"
#include "base/sha256.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 16384;

void seg(Bytes& out, std::uint8_t marker, std::size_t payload, std::uint8_t fill) {
  const std::size_t len = payload + 2;
  out.insert(out.end(),
             {0xFF, marker, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)});
  out.insert(out.end(), payload, fill);
}

Bytes jpeg(std::size_t size, bool worst) {
  Bytes out = {0xFF, 0xD8};
  seg(out, 0xE0, 14, 0);
  seg(out, 0xDB, 65, 1);
  seg(out, 0xDD, 2, 0);
  out.insert(out.end(), {0xFF, 0xC0, 0, 17, 8, 0x10, 0, 0x10, 0, 3});
  out.insert(out.end(), {1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  seg(out, 0xC4, 29, 0);
  out.insert(out.end(), {0xFF, 0xDA, 0, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0});
  std::mt19937_64 rng(1);
  int rst = 0;
  std::size_t sinceRst = 0;
  while (out.size() + 4 < size) {
    const std::uint64_t r = rng();
    for (int i = 0; i < 8 && out.size() + 4 < size; ++i) {
      const std::uint8_t b = worst ? 0xFF : static_cast<std::uint8_t>(r >> (8 * i));
      out.push_back(b);
      if (b == 0xFF) out.push_back(0);
      if (++sinceRst == 4096) {
        out.insert(out.end(), {0xFF, static_cast<std::uint8_t>(0xD0 + rst)});
        rst = (rst + 1) % 8;
        sinceRst = 0;
      }
    }
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// The fastest of `runs` runs of `f`, in MB/s over `size` bytes.
template <class F>
double rate(std::size_t size, int runs, F f) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return size / best / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  if (argc > 2 || mib == 0) {
    std::fprintf(stderr, "usage: vellix-jpegcheckbench [MIB]\n");
    return 2;
  }
  std::printf("%-10s %12s %12s %12s  %s\n", "file", "check MB/s", "memchr MB/s", "sha256 MB/s",
              "verdict");
  bool pass = true;
  for (bool worst : {false, true}) {
    const Bytes b = jpeg(mib << 20, worst);
    std::string verdict;
    const double check = rate(b.size(), 5, [&] {
      vellix::JpegCheck c;
      for (std::size_t at = 0; at < b.size(); at += kChunk) {
        c.feed(b.data() + at, std::min(kChunk, b.size() - at));
      }
      verdict = c.problem();
    });
    std::size_t found = 0;
    const double floor = rate(b.size(), 5, [&] {
      found = 0;
      for (std::size_t at = 0; at < b.size(); at += kChunk) {
        const std::uint8_t* p = b.data() + at;
        const std::uint8_t* end = p + std::min(kChunk, b.size() - at);
        while (const void* ff = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p))) {
          ++found;
          p = static_cast<const std::uint8_t*>(ff) + 1;
        }
      }
    });
    const double sha = rate(b.size(), 2, [&] {
      vellix::Sha256 h;
      for (std::size_t at = 0; at < b.size(); at += kChunk) {
        h.update(b.data() + at, std::min(kChunk, b.size() - at));
      }
      (void)h.hexDigest();
    });
    std::printf("%-10s %12.0f %12.0f %12.0f  %s (%zu x FF)\n", worst ? "worst" : "typical", check,
                floor, sha, verdict.empty() ? "whole" : verdict.c_str(), found);
    if (!verdict.empty()) pass = false;
    if (!worst && check < sha) pass = false;
  }
  std::printf("goal: whole JPEGs, the typical file checked faster than SHA-256: %s\n",
              pass ? "PASS" : "FAIL");
  return pass ? 0 : 1;
}
