#include "image/jpeg.h"

#include <cstring>

namespace vellix {

const char kMissingSoi[] = "invalid JPEG format: missing SOI marker";

namespace {

using namespace jpegmarker;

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

}  // namespace

std::optional<FrameHeader> parseFrameHeader(std::uint8_t marker, const std::uint8_t* p,
                                            std::size_t len) {
  if (len < 6) return std::nullopt;
  FrameHeader f;
  f.marker = marker;
  f.precision = p[0];
  f.height = static_cast<std::uint32_t>(p[1] << 8 | p[2]);
  f.width = static_cast<std::uint32_t>(p[3] << 8 | p[4]);
  f.components = p[5];
  if (f.components == 0 || f.width == 0) return std::nullopt;
  if (len != 6 + 3 * static_cast<std::size_t>(f.components)) return std::nullopt;
  for (int i = 0; i < f.components; ++i) {
    const std::uint8_t* c = p + 6 + 3 * i;
    const int hs = c[1] >> 4, vs = c[1] & 0x0F;
    if (hs < 1 || hs > 4 || vs < 1 || vs > 4 || c[2] > 3) return std::nullopt;
    if (i < 4) f.ids[i] = c[0];
  }
  return f;
}

const char* unembeddableKind(const FrameHeader& f) {
  // By the frame's process first: that is what the file is, whatever else it has.
  switch (f.marker) {
    case kSof0:
    case kSof1:
    case kSof2:
      break;
    case kSof3:
    case kSof7:
    case kSof11:
    case kSof15:
      return "a lossless JPEG";
    case kSof5:
    case kSof6:
    case kSof13:
    case kSof14:
      return "a hierarchical JPEG";
    case kSof9:
    case kSof10:
      return "an arithmetic-coded JPEG";
    default:
      return "a JPEG of an unknown coding process";
  }
  if (f.precision == 12) return "a 12-bit JPEG";
  if (f.precision != 8) return "a JPEG of a sample precision other than 8 bits";
  if (f.height == 0) return "a JPEG whose height follows its first scan (a DNL segment)";
  if (f.components == 2) return "a two-component JPEG";
  if (f.components > 4) return "a JPEG of more than four components";
  return nullptr;
}

namespace {

// After one segment: read on, stop with what is known, or give up on the file.
enum class Step { Next, Done, Fail };

// The frame header's segment, `len` bytes after its length.
Step readFrameSegment(ByteStream& in, int m, std::size_t len, JpegFrame& f, bool& haveFrame) {
  if (haveFrame) return Step::Done;  // a later frame cannot change the first one
  std::uint8_t payload[kMaxFramePayload];
  if (len > sizeof payload || !in.read(payload, len)) return Step::Fail;
  std::optional<FrameHeader> h = parseFrameHeader(static_cast<std::uint8_t>(m), payload, len);
  if (!h || unembeddableKind(*h)) return Step::Fail;
  f.width = h->width;
  f.height = h->height;
  f.components = h->components;
  std::memcpy(f.ids, h->ids, sizeof f.ids);
  haveFrame = true;
  // Grey and four-component frames need nothing more; neither does a JFIF file.
  return f.components != 3 || f.jfif ? Step::Done : Step::Next;
}

// Any other segment: what a JFIF or Adobe segment says of the colours; the rest skipped.
Step readOtherSegment(ByteStream& in, int m, std::size_t len, JpegFrame& f) {
  if (m == kApp0 && len >= 5) {
    std::uint8_t id[5];
    if (!in.read(id, 5)) return Step::Done;
    len -= 5;
    if (std::memcmp(id, "JFIF\0", 5) == 0) f.jfif = true;
  } else if (m == kApp14 && len >= 12) {
    std::uint8_t a[12];
    if (!in.read(a, 12)) return Step::Done;
    len -= 12;
    if (std::memcmp(a, "Adobe", 5) == 0) {
      f.adobe = true;
      f.adobeTransform = a[11];
    }
  }
  return in.skip(len) ? Step::Next : Step::Done;
}

}  // namespace

std::optional<JpegFrame> readJpegFrame(ByteStream& in) {
  JpegFrame f;
  bool haveFrame = false;
  for (Step step = Step::Next; step == Step::Next;) {
    const int m = nextMarker(in);
    if (m < 0) break;  // end of data: fine once the frame is known
    if (m == 0x00 || m == kTem || isRst(m)) continue;  // no length
    if (m == kSoi) return std::nullopt;
    if (m == kEoi || m == kSos) break;

    std::uint8_t lb[2];
    if (!in.read(lb, 2)) break;
    const std::size_t segLen = static_cast<std::size_t>(lb[0] << 8 | lb[1]);
    if (segLen < 2) return std::nullopt;
    step = isSof(m) ? readFrameSegment(in, m, segLen - 2, f, haveFrame)
                    : readOtherSegment(in, m, segLen - 2, f);
    if (step == Step::Fail) return std::nullopt;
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
  if (size < 2 || data[0] != 0xFF || data[1] != jpegmarker::kSoi) return {{}, Error(kMissingSoi)};
  MemorySource src(data + 2, size - 2);
  ByteStream in(src);
  std::optional<JpegFrame> f = readJpegFrame(in);
  if (!f) return {{}, Error("invalid JPEG format: missing or unsupported frame header")};
  Result<JpegColorSpace> cs = jpegColorSpace(*f);
  if (cs.err) return {{}, cs.err};
  return {{f->width, f->height, cs.value}, {}};
}

}  // namespace vellix
