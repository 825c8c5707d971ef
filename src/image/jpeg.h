#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytestream.h"
#include "vellix/error.h"

namespace vellix {

// What an image's first bytes say it is: the header reader tells JPEG, PNG and GIF; the
// arrival check, fed a body piece by piece, is Unknown until enough bytes came to tell, and
// Other for bytes that can be none of the three.
enum class ImageFormat { Unknown, Jpeg, Png, Gif, Other };

// The marker codes that this program's JPEG readers name (ITU-T T.81, table B.1): the
// header reader, the registration and the structure check all take them from here.
namespace jpegmarker {
constexpr std::uint8_t kTem = 0x01;
constexpr std::uint8_t kSof0 = 0xC0;  // baseline
constexpr std::uint8_t kSof1 = 0xC1;  // extended sequential, Huffman
constexpr std::uint8_t kSof2 = 0xC2;  // progressive, Huffman
// The frames a PDF reader may not decode: lossless, hierarchical (differential) and
// arithmetic-coded processes.
constexpr std::uint8_t kSof3 = 0xC3;   // lossless, Huffman
constexpr std::uint8_t kSof5 = 0xC5;   // differential sequential, Huffman
constexpr std::uint8_t kSof6 = 0xC6;   // differential progressive, Huffman
constexpr std::uint8_t kSof7 = 0xC7;   // differential lossless, Huffman
constexpr std::uint8_t kSof9 = 0xC9;   // extended sequential, arithmetic
constexpr std::uint8_t kSof10 = 0xCA;  // progressive, arithmetic
constexpr std::uint8_t kSof11 = 0xCB;  // lossless, arithmetic
constexpr std::uint8_t kSof13 = 0xCD;  // differential sequential, arithmetic
constexpr std::uint8_t kSof14 = 0xCE;  // differential progressive, arithmetic
constexpr std::uint8_t kSof15 = 0xCF;  // differential lossless, arithmetic
constexpr std::uint8_t kDht = 0xC4;
constexpr std::uint8_t kJpg = 0xC8;
constexpr std::uint8_t kDac = 0xCC;
constexpr std::uint8_t kRst0 = 0xD0;
constexpr std::uint8_t kRst7 = 0xD7;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;
constexpr std::uint8_t kApp0 = 0xE0;
constexpr std::uint8_t kApp14 = 0xEE;

// A start-of-frame marker, SOF0 to SOF15; C4, C8 and CC in that range are other segments.
constexpr bool isSof(int m) {
  return m >= kSof0 && m <= kSof15 && m != kDht && m != kJpg && m != kDac;
}
constexpr bool isRst(int m) {
  return m >= kRst0 && m <= kRst7;
}
}  // namespace jpegmarker

// The fields of a frame header (a start-of-frame segment).
struct FrameHeader {
  std::uint8_t marker = 0;  // SOF0 to SOF15
  int precision = 0;        // bits per sample
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // 0: given by a DNL segment after the first scan
  int components = 0;
  std::uint8_t ids[4] = {};  // of the first four components
};

// The biggest payload a frame header can have: 255 components.
constexpr std::size_t kMaxFramePayload = 6 + 3 * 255;

// The frame header from its segment's payload (the `len` bytes after the length field);
// nullopt when its fields do not fit together: a length other than its components ask
// for, no component, a width of 0, sampling factors outside 1 to 4, a quantisation table
// above 3.
std::optional<FrameHeader> parseFrameHeader(std::uint8_t marker, const std::uint8_t* payload,
                                            std::size_t len);

// What kind of JPEG a frame makes that the binder cannot embed, as a noun phrase ("an
// arithmetic-coded JPEG"); nullptr for one it can. PDF defines DCTDecode for the baseline
// format, and readers decode Huffman-coded extended-sequential and progressive frames of
// 8-bit samples too; the image dictionary states the height and a colour space before the
// data, so a frame must give its height and have 1, 3 or 4 components. Arithmetic coding,
// lossless and hierarchical frames and samples of other precisions are outside what
// readers decode: such a page would show blank, or stop the reader, in the user's PDF.
const char* unembeddableKind(const FrameHeader& frame);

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
