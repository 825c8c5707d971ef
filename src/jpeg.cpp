/*
 * Walks the marker segments of a JPEG to find its first frame header and the hints about its
 * colours, without decoding image data. readJpegFrame starts behind the SOI marker and gathers
 * size, component ids and the JFIF and Adobe flags into a JpegFrame. jpegColorSpace derives the
 * colour space from that frame, and parseJpeg runs both over a buffer in memory and turns failures
 * into messages.
 */
#include "jpeg.h"

#include <cstring>

namespace vellix {

const char kMissingSoi[] = "invalid JPEG format: missing SOI marker";

namespace {

constexpr int kSof0 = 0xC0;  // baseline
constexpr int kSof1 = 0xC1;  // extended sequential, Huffman
constexpr int kSof2 = 0xC2;  // progressive, Huffman
constexpr int kDht = 0xC4;
constexpr int kJpg = 0xC8;
constexpr int kDac = 0xCC;
constexpr int kSoi = 0xD8;
constexpr int kEoi = 0xD9;
constexpr int kSos = 0xDA;
constexpr int kApp0 = 0xE0;
constexpr int kApp14 = 0xEE;

bool isSof(int m) {
  // The three excluded codes lie inside the range but do not start a frame.
  return m >= 0xC0 && m <= 0xCF && m != kDht && m != kJpg && m != kDac;
}

// Reads the next marker code, skipping fill bytes. Stray bytes between segments
// are tolerated, as common decoders do, so such files still count as images.
int nextMarker(ByteStream& in) {
  int c;
  do {
    c = in.get();
    if (c < 0) return -1;
  } while (c != 0xFF);
  do {
    c = in.get();
  } while (c == 0xFF);
  return c;
}

bool parseSof(ByteStream& in, std::size_t len, JpegFrame& f) {
  std::uint8_t h[6];
  if (len < 6 || !in.read(h, 6)) return false;
  const int precision = h[0];
  f.height = static_cast<std::uint32_t>(h[1] << 8 | h[2]);
  f.width = static_cast<std::uint32_t>(h[3] << 8 | h[4]);
  f.components = h[5];
  if (precision != 8 || f.width == 0 || f.height == 0) return false;
  if (f.components != 1 && f.components != 3 && f.components != 4) return false;
  // Three bytes follow per component: with three of them len must be 6 + 9 = 15, a stored segment
  // length of 17.
  if (len != 6 + 3 * static_cast<std::size_t>(f.components)) return false;
  for (int i = 0; i < f.components; ++i) {
    std::uint8_t c[3];
    if (!in.read(c, 3)) return false;
    // One byte holds both sampling factors: 0x21 means 2 horizontally and 1 vertically.
    const int hs = c[1] >> 4, vs = c[1] & 0x0F;
    if (hs < 1 || hs > 4 || vs < 1 || vs > 4 || c[2] > 3) return false;
    f.ids[i] = c[0];
  }
  return true;
}

}  // namespace

std::optional<JpegFrame> readJpegFrame(ByteStream& in) {
  JpegFrame f;
  bool haveFrame = false;
  for (;;) {
    const int m = nextMarker(in);
    if (m < 0) break;  // end of data: fine once the frame is known
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
    if (m == kSoi) return std::nullopt;
    if (m == kEoi || m == kSos) break;

    std::uint8_t lb[2];
    if (!in.read(lb, 2)) break;
    const std::size_t segLen = static_cast<std::size_t>(lb[0] << 8 | lb[1]);
    // The stored length counts its own two bytes; a smaller value would wrap around in the
    // unsigned subtraction below.
    if (segLen < 2) return std::nullopt;
    std::size_t len = segLen - 2;

    if (isSof(m)) {
      if (haveFrame) break;  // a later frame cannot change the first one
      if (m != kSof0 && m != kSof1 && m != kSof2) return std::nullopt;
      if (!parseSof(in, len, f)) return std::nullopt;
      haveFrame = true;
      // Grey and four-component frames need nothing more; neither does a JFIF file.
      if (f.components != 3 || f.jfif) break;
      // A colour frame without JFIF keeps the search going, as an Adobe segment after the frame
      // can still change the colour space.
      continue;
    }
    if (m == kApp0 && len >= 5) {
      std::uint8_t id[5];
      if (!in.read(id, 5)) break;
      // These bytes are consumed, so the skip at the end of the loop must cover only the rest.
      len -= 5;
      if (std::memcmp(id, "JFIF\0", 5) == 0) f.jfif = true;
    } else if (m == kApp14 && len >= 12) {
      std::uint8_t a[12];
      if (!in.read(a, 12)) break;
      len -= 12;
      if (std::memcmp(a, "Adobe", 5) == 0) {
        f.adobe = true;
        f.adobeTransform = a[11];
      }
    }
    // Data cut short ends the search without failing it: a frame already found is still returned.
    if (!in.skip(len)) break;
  }
  if (!haveFrame) return std::nullopt;
  return f;
}

Result<JpegColorSpace> jpegColorSpace(const JpegFrame& f) {
  switch (f.components) {
    case 1:
      return {JpegColorSpace::Gray, {}};
    case 4:
      return {JpegColorSpace::Cmyk, {}};
    case 3: {
      const bool rgbIds = f.ids[0] == 'R' && f.ids[1] == 'G' && f.ids[2] == 'B';
      // JFIF outweighs the other signs. Without it, an Adobe transform of 0 or the ids R, G, B
      // mean the samples are stored as RGB, which is refused.
      if (!f.jfif && ((f.adobe && f.adobeTransform == 0) || rgbIds)) {
        return {JpegColorSpace::Rgb, Error("image JPEG buffer has unsupported color space (RGB)")};
      }
      return {JpegColorSpace::Rgb, {}};
    }
    default:
      return {JpegColorSpace::Rgb, Error("invalid JPEG format: unsupported component count")};
  }
}

Result<JpegImage> parseJpeg(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || data[0] != 0xFF || data[1] != kSoi) return {{}, Error(kMissingSoi)};
  // Passes over the SOI marker, since readJpegFrame rejects one it meets itself.
  MemorySource src(data + 2, size - 2);
  ByteStream in(src);
  std::optional<JpegFrame> f = readJpegFrame(in);
  if (!f) return {{}, Error("invalid JPEG format: missing or unsupported frame header")};
  Result<JpegColorSpace> cs = jpegColorSpace(*f);
  if (cs.err) return {{}, cs.err};
  return {{f->width, f->height, cs.value}, {}};
}

}  // namespace vellix
