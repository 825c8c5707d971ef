#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "image/jpeg.h"

namespace vellix {

// Tells, from an image body's bytes as they arrive, whether they hold a whole JPEG: a body
// cut short whose length still matched (a cache that kept part of a file) must not become a
// page. It follows the marker structure only (segments by their lengths, entropy-coded data
// up to the next marker) and never decodes; entropy-coded data, nearly all of a file, are
// skipped with memchr. Chunks may be split anywhere, even inside a marker or a length.
class JpegCheck {
 public:
  // The next bytes of the body, in order.
  void feed(const std::uint8_t* data, std::size_t size);
  // Unknown until enough bytes came to tell: FF D8 is a JPEG, the 8-byte PNG signature a
  // PNG, "GIF87a"/"GIF89a" a GIF, anything that can no longer be one of those Other.
  ImageFormat kind() const { return kind_; }
  // True once the bytes can no longer become a whole JPEG that the binder embeds (not a
  // JPEG, malformed, or of a kind it does not embed); then problem() already says why and
  // further feed() calls only count bytes.
  bool broken() const { return state_ == State::Broken; }
  // True once the frame header showed a JPEG kind that the binder does not embed (see
  // unembeddableKind), or the first scan came with the colours coded as RGB (see
  // jpegColorSpace): no copy of these bytes will ever do.
  bool unembeddable() const { return unembeddable_ != nullptr; }
  // After the body ended: empty when the bytes hold a whole JPEG, else one sentence saying
  // what is wrong, ending with the number of bytes fed; for a kind the binder does not
  // embed, "image is <kind>, which this tool cannot embed".
  std::string problem() const;
  std::uint64_t bytes() const { return bytes_; }
  // A scan header came: by then every segment that decides unembeddable() has.
  bool scanned() const { return scans_ > 0; }

 private:
  enum class State : std::uint8_t {
    Signature,  // the first bytes, until the kind is known
    // Up to the next marker: entropy-coded data after a scan header, where FF 00 and the
    // restart markers belong to the data; elsewhere stray bytes, which decoders skip and
    // so does this.
    Seek,
    Marker,    // after an 0xFF: fill bytes, then the marker code
    LengthHi,  // a segment's two-byte length
    LengthLo,
    Payload,  // a segment's payload, `left_` bytes of it to go
    Done,     // after the end-of-image marker: anything may follow
    Broken,   // not a JPEG, or malformed
  };

  void signatureByte(std::uint8_t b);
  // Each state's step: the bytes from `p` on, the next byte to look at returned.
  const std::uint8_t* seek(const std::uint8_t* p, const std::uint8_t* end);
  const std::uint8_t* payload(const std::uint8_t* p, const std::uint8_t* end);
  // The byte after an 0xFF, whose 0xFF stands at body offset `offset`.
  void markerByte(std::uint8_t b, std::uint64_t offset);
  void lengthLo(std::uint8_t b);
  // The marker code `m`, fill bytes skipped, whose 0xFF stands at body offset `offset`.
  void marker(std::uint8_t m, std::uint64_t offset);
  // The frame or scan header's component count, checked against its length.
  void componentCount(std::uint8_t n);
  void segmentEnd();
  void fail(std::string why);

  State state_ = State::Signature;
  ImageFormat kind_ = ImageFormat::Unknown;
  std::uint8_t sig_[8] = {};
  std::uint8_t sigLen_ = 0;
  std::uint8_t marker_ = 0;                             // of the segment being read
  std::uint16_t length_ = 0;                            // its length field
  std::uint16_t done_ = 0;                              // payload bytes read so far
  std::uint16_t left_ = 0;                              // payload bytes still to come
  std::uint64_t markerAt_ = 0;                          // body offset of the segment's marker
  bool haveFrame_ = false;                              // a well-formed frame header was read
  std::array<std::uint8_t, kMaxFramePayload> frame_{};  // the segment's payload, as kept
  JpegFrame colours_;  // what the frame and the JFIF and Adobe segments say of the colours
  const char* unembeddable_ = nullptr;  // the kind, once known
  std::uint32_t scans_ = 0;             // scan headers read
  std::uint64_t bytes_ = 0;
  std::string why_;  // what is malformed, once broken
};

}  // namespace vellix
