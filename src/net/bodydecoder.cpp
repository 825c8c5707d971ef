/*
 * Decodes gzip and zlib bodies piece by piece with zlib. feed hands each piece to inflateInput,
 * which pushes decoded blocks to the caller's sink, and keeps the stream's state between calls, so
 * a piece may end anywhere. ended_ and trailing_ carry what was learnt about the stream's end from
 * one piece to the next.
 */
#include "net/bodydecoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/ascii.h"

namespace vellix {

namespace {

enum class Inflated { More, StreamEnd, Invalid, Refused };

// Inflates the input `z` holds, handing what comes out to `sink`, until the input is
// taken or its stream ends.
Inflated inflateInput(z_stream& z, const BodyDecoder::Sink& sink) {
  char out[16384];
  int rc = Z_OK;
  // A full output block may leave decoded bytes inside zlib after the last input is taken, so the
  // loop also goes on while avail_out is 0: 40000 decoded bytes can leave as 16384, 16384 and
  // 7232.
  do {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Inflated::Invalid;
    const std::size_t produced = sizeof out - z.avail_out;
    if (produced > 0 && !sink(out, produced)) return Inflated::Refused;
    if (rc == Z_BUF_ERROR && produced == 0) break;  // all input taken
  } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  return rc == Z_STREAM_END ? Inflated::StreamEnd : Inflated::More;
}

}  // namespace

struct BodyDecoder::Stream {
  z_stream z{};
  bool open = false;
  // inflateEnd may only follow an inflateInit2 that succeeded, which `open` records.
  ~Stream() {
    if (open) inflateEnd(&z);
  }
};

std::optional<BodyDecoder::Coding> BodyDecoder::codingOf(std::string_view value,
                                                         bool& unsupported) {
  unsupported = false;
  value = trimBlanks(value);
  if (value.empty() || equalsIgnoreCase(value, "identity")) return std::nullopt;
  if (equalsIgnoreCase(value, "gzip") || equalsIgnoreCase(value, "x-gzip")) return Coding::Gzip;
  if (equalsIgnoreCase(value, "deflate")) return Coding::Deflate;
  unsupported = true;
  return std::nullopt;
}

BodyDecoder::BodyDecoder(Coding coding) : coding_(coding), stream_(std::make_unique<Stream>()) {
  // 16 + MAX_WBITS: a gzip wrapper, whose trailer inflate checks; MAX_WBITS: zlib's.
  const int bits = coding == Coding::Gzip ? 16 + MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&stream_->z, bits) == Z_OK) {
    stream_->open = true;
  } else {
    error_ = "out of memory";
  }
}

BodyDecoder::~BodyDecoder() = default;

bool BodyDecoder::feed(const char* data, std::size_t len, const Sink& sink) {
  if (!stream_->open) return false;
  z_stream& z = stream_->z;
  while (len > 0) {
    if (trailing_) return true;
    if (ended_) {
      // Another gzip member may follow one that ended; anything else is trailing bytes.
      if (coding_ != Coding::Gzip || static_cast<unsigned char>(*data) != 0x1f) {
        trailing_ = true;
        return true;
      }
      // Keeps the gzip setting from inflateInit2 and starts a new member. ended_ drops back to
      // false, so a second member cut short makes the whole body count as cut.
      inflateReset(&z);
      ended_ = false;
    }
    // avail_in is a uInt, narrower than size_t on 64-bit platforms, so huge pieces go in by steps
    // of at most 1 GiB.
    const std::size_t take = std::min<std::size_t>(len, 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(take);
    const Inflated got = inflateInput(z, sink);
    if (got == Inflated::Invalid) {
      error_ = coding_ == Coding::Gzip ? "gzip: invalid compressed body"
                                       : "flate: invalid compressed body";
      return false;
    }
    if (got == Inflated::Refused) return false;
    // A member may end inside the piece: if 60 of 100 bytes were used, the next round looks at the
    // remaining 40.
    const std::size_t used = take - z.avail_in;
    data += used;
    len -= used;
    if (got == Inflated::StreamEnd) {
      ended_ = true;
    } else if (used == 0) {
      return true;  // nothing taken: inflate waits for more input
    }
  }
  return true;
}

}  // namespace vellix
