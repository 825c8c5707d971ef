/*
 * Builds small JPEG, PNG and GIF files byte by byte and checks what vellix::readImageHeader and
 * vellix::parseJpeg make of them. The builders feed one table, cases(), which runs through the
 * memory overload and, by way of temporary files, through the descriptor overload. parseJpeg has
 * its own table for colour spaces and error messages. The constants are built with seg() and cat()
 * during static initialization, in the order written.
 */
#include "image/imagehdr.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using vellix::ImageFormat;
using vellix::ImageHeader;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length field counts its own two bytes and the payload but not the marker: a 14-byte payload
// gives len 16 and an 18-byte segment. With 16 bits for it, the payload may have at most 65533
// bytes; one more would store a length of 0.
Bytes seg(std::uint8_t marker, const Bytes& payload) {
  const std::size_t len = payload.size() + 2;
  Bytes out(2 + len);
  out[0] = 0xFF;
  out[1] = marker;
  out[2] = static_cast<std::uint8_t>(len >> 8);
  out[3] = static_cast<std::uint8_t>(len);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// Height comes before width, both big-endian, then three bytes for each component: identifier from
// 1, sampling factors, quantization table. Three components need 6 + 9 = 15 payload bytes; the
// mismatch case in cases() supplies only 12.
Bytes sof(std::uint8_t marker, int precision, int w, int h, int ncomp) {
  Bytes p = {static_cast<std::uint8_t>(precision), static_cast<std::uint8_t>(h >> 8),
             static_cast<std::uint8_t>(h),         static_cast<std::uint8_t>(w >> 8),
             static_cast<std::uint8_t>(w),         static_cast<std::uint8_t>(ncomp)};
  for (int i = 0; i < ncomp; ++i) {
    p.push_back(static_cast<std::uint8_t>(i + 1));
    p.push_back(i == 0 ? 0x22 : 0x11);
    p.push_back(i == 0 ? 0 : 1);
  }
  return seg(marker, p);
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kJfif = seg(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
const Bytes kDqt = seg(0xDB, Bytes(65, 1));
// The scan data hold no 0xFF byte, so nothing in them can pass for a marker before the closing
// 0xFF 0xD9.
const Bytes kScan = cat({seg(0xDA, {1, 1, 0, 0, 0x3F, 0}), Bytes(300, 0x55), {0xFF, 0xD9}});
const Bytes kBigApp = seg(0xE1, Bytes(65533, 0xAB));  // the largest segment there is

// kScan stays last and directly after the frame: cases() subtracts kScan.size() to cut a file at
// the end of the frame or inside it.
Bytes jpeg(const Bytes& frame) {
  return cat({kSoi, kJfif, kDqt, frame, kScan});
}

// `type` must point to at least four characters. The last four bytes are the CRC field and stay
// the same whatever the dimensions are, so the accepted case holds only if the reader does not
// check them.
Bytes png(std::uint32_t len, const char* type, std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  auto be = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  };
  be(len);
  b.insert(b.end(), type, type + 4);
  be(w);
  be(h);
  b.insert(b.end(), {8, 2, 0, 0, 0, 0x12, 0x34, 0x56, 0x78});
  return b;
}

// Dimensions are little-endian here, unlike in JPEG and PNG: 0x1234 is written as 0x34 0x12. The
// height is in bytes 8 and 9, so a prefix of 9 ends halfway through it.
Bytes gif(const char* sig, int w, int h) {
  Bytes b(sig, sig + 6);
  for (int v : {w, w >> 8, h, h >> 8, 0, 0, 0}) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

Bytes prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + n);
}

// mkstemp fills in the name in place, hence the writable array. ASSERT cannot be used in a
// function that returns a value. The caller unlinks the file.
std::string tempFile(const Bytes& data) {
  char name[] = "/tmp/vellix-imagehdr-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
  return name;
}

struct Case {
  const char* what;
  Bytes data;
  std::optional<ImageHeader> want;
};

std::optional<ImageHeader> jpegOf(std::uint32_t w, std::uint32_t h) {
  return ImageHeader{ImageFormat::Jpeg, w, h};
}

// Taking kScan and three more bytes off the baseline removes the last component's entry, so the
// frame is incomplete; taking off kScan alone leaves a whole frame, which is enough. A PNG of 20
// bytes ends after the width. In the stray-byte case, 0x00 and two fill bytes precede the frame's
// own 0xFF. Sampling byte 0x01 means a horizontal factor of 0.
std::vector<Case> cases() {
  const Bytes baseline = jpeg(sof(0xC0, 8, 640, 480, 3));
  return {
      {"baseline", baseline, jpegOf(640, 480)},
      {"extended sequential", jpeg(sof(0xC1, 8, 17, 9, 3)), jpegOf(17, 9)},
      {"progressive", jpeg(sof(0xC2, 8, 65535, 1, 3)), jpegOf(65535, 1)},
      {"grey", jpeg(sof(0xC0, 8, 3, 4, 1)), jpegOf(3, 4)},
      {"four components", jpeg(sof(0xC0, 8, 5, 6, 4)), jpegOf(5, 6)},
      {"lossless", jpeg(sof(0xC3, 8, 5, 6, 3)), std::nullopt},
      {"hierarchical", jpeg(sof(0xC5, 8, 5, 6, 3)), std::nullopt},
      {"arithmetic sequential", jpeg(sof(0xC9, 8, 5, 6, 3)), std::nullopt},
      {"arithmetic progressive", jpeg(sof(0xCA, 8, 5, 6, 3)), std::nullopt},
      {"12-bit samples", jpeg(sof(0xC1, 12, 5, 6, 3)), std::nullopt},
      {"two components", jpeg(sof(0xC0, 8, 5, 6, 2)), std::nullopt},
      {"zero width", jpeg(sof(0xC0, 8, 0, 6, 3)), std::nullopt},
      {"height left to a DNL segment", jpeg(sof(0xC0, 8, 5, 0, 3)), std::nullopt},
      {"frame length disagrees with component count",
       cat({kSoi, seg(0xC0, {8, 0, 6, 0, 5, 3, 1, 0x11, 0, 2, 0x11, 0}), kScan}), std::nullopt},
      {"sampling factor zero", cat({kSoi, seg(0xC0, {8, 0, 6, 0, 5, 1, 1, 0x01, 0}), kScan}),
       std::nullopt},
      {"scan before frame", cat({kSoi, kJfif, kScan, sof(0xC0, 8, 5, 6, 3)}), std::nullopt},
      {"end of image before frame", cat({kSoi, kJfif, {0xFF, 0xD9}}), std::nullopt},
      {"only the signature", kSoi, std::nullopt},
      {"cut short in the frame header", prefix(baseline, baseline.size() - kScan.size() - 3),
       std::nullopt},
      {"cut short right after the frame", prefix(baseline, baseline.size() - kScan.size()),
       jpegOf(640, 480)},
      {"large segments before the frame",
       cat({kSoi, kBigApp, kBigApp, kBigApp, sof(0xC0, 8, 800, 600, 1), kScan}), jpegOf(800, 600)},
      {"fill bytes and a stray byte between segments",
       cat({kSoi, kJfif, {0x00, 0xFF, 0xFF}, sof(0xC2, 8, 7, 8, 3), kScan}), jpegOf(7, 8)},
      {"PNG", png(13, "IHDR", 1000, 70000), ImageHeader{ImageFormat::Png, 1000, 70000}},
      {"PNG with another first chunk", png(13, "IDAT", 10, 10), std::nullopt},
      {"PNG with a wrong header length", png(12, "IHDR", 10, 10), std::nullopt},
      {"PNG of zero width", png(13, "IHDR", 0, 10), std::nullopt},
      {"PNG cut short", prefix(png(13, "IHDR", 10, 10), 20), std::nullopt},
      {"PNG signature damaged", cat({prefix(png(13, "IHDR", 1, 1), 7), {0}, Bytes(20, 0)}),
       std::nullopt},
      {"GIF89a", gif("GIF89a", 0x1234, 0x0102), ImageHeader{ImageFormat::Gif, 0x1234, 0x0102}},
      {"GIF87a", gif("GIF87a", 3, 2), ImageHeader{ImageFormat::Gif, 3, 2}},
      {"GIF with any version digit", gif("GIF8xa", 3, 2), ImageHeader{ImageFormat::Gif, 3, 2}},
      {"GIF without the a", gif("GIF89b", 3, 2), std::nullopt},
      {"GIF cut short", prefix(gif("GIF89a", 3, 2), 9), std::nullopt},
      {"empty", {}, std::nullopt},
      {"one byte", {0xFF}, std::nullopt},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, std::nullopt},
  };
}

void expectHeader(const std::optional<ImageHeader>& got, const std::optional<ImageHeader>& want,
                  const std::string& what) {
  // ASSERT returns from this helper only, so the calling loop goes on with the next case.
  ASSERT_EQ(got.has_value(), want.has_value()) << what;
  if (!got) return;
  EXPECT_EQ(got->format, want->format) << what;
  EXPECT_EQ(got->width, want->width) << what;
  EXPECT_EQ(got->height, want->height) << what;
}

TEST(ReadImageHeader, FromMemory) {
  for (const Case& c : cases()) {
    expectHeader(vellix::readImageHeader(c.data.data(), c.data.size()), c.want, c.what);
  }
}

// The empty and cut-off data go through a file too, so reaching end of file must give the same
// answer as reaching the end of the buffer.
TEST(ReadImageHeader, FromFileAgreesWithMemory) {
  for (const Case& c : cases()) {
    std::string path = tempFile(c.data);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    expectHeader(vellix::readImageHeader(fd), c.want, c.what);
    close(fd);
    unlink(path.c_str());
  }
}

TEST(ReadImageHeader, StopsAtTheHeader) {
  // A header after 200 KB of metadata, then 8 MB of image data that must not be read.
  Bytes data = cat({kSoi, kBigApp, kBigApp, kBigApp, sof(0xC0, 8, 10, 20, 1),
                    seg(0xDA, {1, 1, 0, 0, 0x3F, 0}), Bytes(8 << 20, 0x11)});
  std::string path = tempFile(data);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  expectHeader(vellix::readImageHeader(fd), jpegOf(10, 20), "jpeg");
  // Seeking by 0 reports how far reading has moved the descriptor. The frame ends at byte 2 + 3 *
  // 65537 + 13 = 196626, so a limit of 262144 leaves room for buffered reads but not for reading
  // through the image data.
  EXPECT_LT(lseek(fd, 0, SEEK_CUR), 256 * 1024);
  close(fd);
  unlink(path.c_str());
}

// Opening a directory read-only succeeds and it is read() that fails, so a read error must come
// out as no header.
TEST(ReadImageHeader, DirectoryIsUnreadable) {
  int fd = open("/tmp", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(vellix::readImageHeader(fd).has_value());
  close(fd);
}

Bytes sofIds(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return seg(0xC0, {8, 0, 6, 0, 5, 3, a, 0x11, 0, b, 0x11, 0, c, 0x11, 0});
}

// The last byte tells the colour transform: with three components, 0 means plain RGB data and 1
// means YCbCr.
Bytes adobe(std::uint8_t transform) {
  return seg(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, transform});
}

// Without JFIF, transform 0 or the identifiers R, G, B in that order mean RGB data, which is
// refused; a JFIF segment overrides both. An Adobe segment after the frame still counts, so the
// frame alone cannot settle the matter. Accepted three-component images are reported as Rgb.
TEST(ParseJpeg, ColourSpaceAndRefusals) {
  using vellix::JpegColorSpace;
  const char* rgbRefused = "image JPEG buffer has unsupported color space (RGB)";
  struct Row {
    const char* what;
    Bytes data;
    JpegColorSpace want;
    const char* err;  // nullptr: accepted
  } rows[] = {
      {"grey", jpeg(sof(0xC0, 8, 5, 6, 1)), JpegColorSpace::Gray, nullptr},
      {"four components", jpeg(sof(0xC2, 8, 5, 6, 4)), JpegColorSpace::Cmyk, nullptr},
      {"Adobe four components", cat({kSoi, adobe(2), sof(0xC0, 8, 5, 6, 4), kScan}),
       JpegColorSpace::Cmyk, nullptr},
      {"JFIF colour", jpeg(sof(0xC0, 8, 5, 6, 3)), JpegColorSpace::Rgb, nullptr},
      {"no markers, numbered components", cat({kSoi, sofIds(1, 2, 3), kScan}), JpegColorSpace::Rgb,
       nullptr},
      {"Adobe transform 1", cat({kSoi, adobe(1), sofIds(1, 2, 3), kScan}), JpegColorSpace::Rgb,
       nullptr},
      {"R G B identifiers", cat({kSoi, sofIds('R', 'G', 'B'), kScan}), JpegColorSpace::Rgb,
       rgbRefused},
      {"B G R identifiers", cat({kSoi, sofIds('B', 'G', 'R'), kScan}), JpegColorSpace::Rgb,
       nullptr},
      {"R G B identifiers with JFIF", cat({kSoi, kJfif, sofIds('R', 'G', 'B'), kScan}),
       JpegColorSpace::Rgb, nullptr},
      {"Adobe transform 0", cat({kSoi, adobe(0), sofIds(1, 2, 3), kScan}), JpegColorSpace::Rgb,
       rgbRefused},
      {"Adobe transform 0 after the frame", cat({kSoi, sofIds(1, 2, 3), adobe(0), kScan}),
       JpegColorSpace::Rgb, rgbRefused},
      {"Adobe transform 0 with JFIF", cat({kSoi, kJfif, adobe(0), sofIds(1, 2, 3), kScan}),
       JpegColorSpace::Rgb, nullptr},
      {"PNG data", png(13, "IHDR", 10, 10), JpegColorSpace::Rgb,
       "invalid JPEG format: missing SOI marker"},
      {"GIF data", gif("GIF89a", 3, 2), JpegColorSpace::Rgb,
       "invalid JPEG format: missing SOI marker"},
      {"empty", {}, JpegColorSpace::Rgb, "invalid JPEG format: missing SOI marker"},
      {"no frame", cat({kSoi, kJfif, kScan}), JpegColorSpace::Rgb,
       "invalid JPEG format: missing or unsupported frame header"},
  };
  for (const Row& r : rows) {
    vellix::Result<vellix::JpegImage> got = vellix::parseJpeg(r.data.data(), r.data.size());
    // For refused rows only the message is compared, in full; their `want` has no effect.
    if (r.err) {
      ASSERT_TRUE(got.err) << r.what;
      EXPECT_EQ(got.err.message(), r.err) << r.what;
      continue;
    }
    ASSERT_FALSE(got.err) << r.what << ": " << got.err.message();
    EXPECT_EQ(got.value.colorSpace, r.want) << r.what;
    EXPECT_EQ(got.value.width, 5u) << r.what;
    EXPECT_EQ(got.value.height, 6u) << r.what;
  }
}

}  // namespace
