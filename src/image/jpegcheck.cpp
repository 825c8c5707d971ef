#include "image/jpegcheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

namespace vellix {

namespace {

constexpr std::uint8_t kPngSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t kGif87[6] = {'G', 'I', 'F', '8', '7', 'a'};
constexpr std::uint8_t kGif89[6] = {'G', 'I', 'F', '8', '9', 'a'};
using namespace jpegmarker;

constexpr std::uint8_t kSoiSig[2] = {0xFF, kSoi};

// Where in the payload the component count stands.
constexpr std::uint16_t kSofCountAt = 5;  // after precision, height, width
constexpr std::uint16_t kSosCountAt = 0;
// What the colour coding needs of an APP0 (JFIF) or APP14 (Adobe) segment's payload.
constexpr std::size_t kAppHead = 12;

// Whether the `n` bytes seen so far could begin `sig`.
bool couldBe(const std::uint8_t* seen, std::size_t n, const std::uint8_t* sig, std::size_t len) {
  return std::memcmp(seen, sig, std::min(n, len)) == 0;
}

std::string hexMarker(std::uint8_t m) {
  char b[8];
  std::snprintf(b, sizeof b, "FF%02X", m);
  return b;
}

std::string at(std::uint64_t offset) {
  return " at byte " + std::to_string(offset);
}

}  // namespace

void JpegCheck::feed(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t base = bytes_;
  bytes_ += size;
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + size;
  while (p < end) {
    switch (state_) {
      case State::Signature:
        signatureByte(*p++);
        break;
      case State::Seek:
        p = seek(p, end);
        break;
      case State::Marker: {
        const std::uint8_t b = *p++;
        // The marker's own 0xFF stands just before its code, fill bytes or not.
        markerByte(b, base + static_cast<std::uint64_t>(p - data) - 2);
        break;
      }
      case State::LengthHi:
        length_ = static_cast<std::uint16_t>(*p++ << 8);
        state_ = State::LengthLo;
        break;
      case State::LengthLo:
        lengthLo(*p++);
        break;
      case State::Payload:
        p = payload(p, end);
        break;
      case State::Done:
      case State::Broken:
        return;
    }
  }
}

const std::uint8_t* JpegCheck::seek(const std::uint8_t* p, const std::uint8_t* end) {
  const void* ff = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
  if (!ff) return end;
  p = static_cast<const std::uint8_t*>(ff) + 1;
  // The common case inline: a stuffed zero or a restart marker right behind it.
  if (p < end && (*p == 0x00 || isRst(*p))) return p + 1;
  state_ = State::Marker;
  return p;
}

void JpegCheck::markerByte(std::uint8_t b, std::uint64_t offset) {
  if (b == 0xFF) return;  // fill
  if (b == 0x00 || isRst(b)) {
    state_ = State::Seek;
  } else {
    marker(b, offset);
  }
}

void JpegCheck::lengthLo(std::uint8_t b) {
  length_ = static_cast<std::uint16_t>(length_ | b);
  const std::uint16_t least = isSof(marker_) ? 8 : marker_ == kSos ? 3 : 2;
  if (length_ < least) {
    return fail("segment " + hexMarker(marker_) + at(markerAt_) + " has length " +
                std::to_string(length_));
  }
  done_ = 0;
  left_ = static_cast<std::uint16_t>(length_ - 2);
  state_ = State::Payload;  // an empty payload ends there on the next turn
}

const std::uint8_t* JpegCheck::payload(const std::uint8_t* p, const std::uint8_t* end) {
  const std::uint16_t take = static_cast<std::uint16_t>(std::min<std::size_t>(left_, end - p));
  // Of the frame and scan headers only the component count is looked at.
  const std::uint16_t countAt = isSof(marker_)    ? kSofCountAt
                                : marker_ == kSos ? kSosCountAt
                                                  : 0xFFFF;
  if (countAt >= done_ && countAt < done_ + take) {
    componentCount(p[countAt - done_]);
    if (state_ == State::Broken) return p;
  }
  // The frame header whole, for its fields (its length is checked against its
  // component count by now, so it fits), and the start of the JFIF and Adobe
  // segments, for how the colours are coded.
  const std::size_t keep = isSof(marker_)                          ? frame_.size()
                           : marker_ == kApp0 || marker_ == kApp14 ? kAppHead
                                                                   : 0;
  if (done_ < keep) {
    std::memcpy(frame_.data() + done_, p, std::min<std::size_t>(take, keep - done_));
  }
  done_ = static_cast<std::uint16_t>(done_ + take);
  left_ = static_cast<std::uint16_t>(left_ - take);
  if (left_ == 0) segmentEnd();
  return p + take;
}

void JpegCheck::signatureByte(std::uint8_t b) {
  sig_[sigLen_++] = b;
  const bool jpeg = couldBe(sig_, sigLen_, kSoiSig, sizeof kSoiSig);
  const bool png = couldBe(sig_, sigLen_, kPngSig, sizeof kPngSig);
  const bool gif = couldBe(sig_, sigLen_, kGif87, sizeof kGif87) ||
                   couldBe(sig_, sigLen_, kGif89, sizeof kGif89);
  if (jpeg && sigLen_ == sizeof kSoiSig) {
    kind_ = ImageFormat::Jpeg;
    state_ = State::Seek;
  } else if (png && sigLen_ == sizeof kPngSig) {
    kind_ = ImageFormat::Png;
    state_ = State::Broken;
  } else if (gif && sigLen_ == sizeof kGif87) {
    kind_ = ImageFormat::Gif;
    state_ = State::Broken;
  } else if (!jpeg && !png && !gif) {
    kind_ = ImageFormat::Other;
    state_ = State::Broken;
  }
}

void JpegCheck::marker(std::uint8_t m, std::uint64_t offset) {
  if (m == kSoi) return fail("a second start-of-image marker" + at(offset));
  if (m == kEoi) {
    if (!haveFrame_) return fail("end-of-image marker before the frame header" + at(offset));
    if (scans_ == 0) return fail("end-of-image marker before any scan" + at(offset));
    state_ = State::Done;
    return;
  }
  if (m == kTem) {
    state_ = State::Seek;
    return;
  }
  if (m < 0xC0) return fail("reserved marker " + hexMarker(m) + at(offset));
  if (isSof(m) && haveFrame_) return fail("a second frame header" + at(offset));
  if (m == kSos && !haveFrame_) return fail("a scan before the frame header" + at(offset));
  marker_ = m;
  markerAt_ = offset;
  state_ = State::LengthHi;
}

void JpegCheck::componentCount(std::uint8_t count) {
  const bool sof = isSof(marker_);
  const char* what = sof ? "frame header" : "scan header";
  const unsigned want = sof ? 8u + 3u * count : 6u + 2u * count;
  if (count == 0 || (!sof && count > 4)) {
    fail(std::string(what) + at(markerAt_) + " has " + std::to_string(count) + " components");
  } else if (length_ != want) {
    fail(std::string(what) + at(markerAt_) + " has length " + std::to_string(length_) + " for " +
         std::to_string(count) + " components");
  }
}

void JpegCheck::segmentEnd() {
  if (isSof(marker_)) {
    std::optional<FrameHeader> h = parseFrameHeader(marker_, frame_.data(), done_);
    if (!h) {
      return fail("frame header" + at(markerAt_) +
                  " has a width of 0, or a component's sampling factors or table out of range");
    }
    // Known as soon as the frame header is in: such a page can never be bound, whatever
    // the rest of its bytes, so neither the rest nor another copy is worth waiting for.
    if (const char* kind = unembeddableKind(*h)) {
      unembeddable_ = kind;
      state_ = State::Broken;
      return;
    }
    haveFrame_ = true;
    colours_.components = h->components;
    std::memcpy(colours_.ids, h->ids, sizeof colours_.ids);
  } else if (marker_ == kApp0 && done_ >= 5 && std::memcmp(frame_.data(), "JFIF\0", 5) == 0) {
    colours_.jfif = true;
  } else if (marker_ == kApp14 && done_ >= kAppHead &&
             std::memcmp(frame_.data(), "Adobe", 5) == 0) {
    colours_.adobe = true;
    colours_.adobeTransform = frame_[11];
  }
  if (marker_ == kSos) {
    // By the first scan every segment that tells how the colours are coded has come, as
    // the registration reads them.
    if (scans_ == 0 && jpegColorSpace(colours_).err) {
      unembeddable_ = "a JPEG whose colours are coded as RGB";
      state_ = State::Broken;
      return;
    }
    ++scans_;
  }
  state_ = State::Seek;
}

void JpegCheck::fail(std::string why) {
  why_ = std::move(why);
  state_ = State::Broken;
}

std::string JpegCheck::problem() const {
  // The kind is the whole story: how many bytes came is of no help here.
  if (unembeddable_)
    return std::string("image is ") + unembeddable_ + ", which this tool cannot embed";
  std::string what;
  if (bytes_ == 0) {
    what = "image is empty";
  } else {
    switch (kind_) {
      case ImageFormat::Jpeg:
        if (state_ == State::Done) return "";
        what = state_ == State::Broken ? "image is malformed: " + why_
                                       : "image ends before its end-of-image marker";
        break;
      case ImageFormat::Png:
        what = "image is a PNG, not a JPEG";
        break;
      case ImageFormat::Gif:
        what = "image is a GIF, not a JPEG";
        break;
      case ImageFormat::Other:
        what = "image is not a JPEG";
        break;
      case ImageFormat::Unknown:
        // A lone FF is what is left of a JPEG cut after its first byte.
        what =
            sig_[0] == 0xFF ? "image ends before its end-of-image marker" : "image is not a JPEG";
        break;
    }
  }
  return what + " (" + std::to_string(bytes_) + (bytes_ == 1 ? " byte)" : " bytes)");
}

}  // namespace vellix
