/*
 * Checks that BodyDecoder restores gzip and zlib bodies and tells a finished stream from one that
 * is cut or damaged. Test bodies are built in memory by compressing a generated page with zlib,
 * then truncated, altered or joined, and fed to a fresh decoder in pieces while a callback gathers
 * the output. Two results are kept apart throughout: whether the decoder accepted the bytes, and
 * whether the stream reached its end, since a truncated body is still valid. A second table checks
 * how Content-Encoding style values map to a coding.
 */
#include "net/bodydecoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vellix {
namespace {

// `text` compressed as one gzip member (or a zlib stream).
std::string compressed(const std::string& text, bool gzip = true) {
  // Zeroed because deflateInit2 reads the allocator fields, and null there selects zlib's own
  // allocator.
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer; plain MAX_WBITS gives
  // the zlib wrapper instead.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
               Z_DEFAULT_STRATEGY);
  // Room for the worst case, so the single Z_FINISH call below can complete the stream without a
  // loop.
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Decoded {
  bool valid = true;
  bool ended = false;
  std::string text;
};

// Fed in pieces of `piece` bytes, as the network hands them over.
Decoded decode(const std::string& body, BodyDecoder::Coding coding, std::size_t piece = 7) {
  BodyDecoder d(coding);
  Decoded out;
  // Stops at the first refused piece, so valid keeps that refusal. The last piece may be shorter,
  // as substr clamps it to what is left.
  for (std::size_t at = 0; at < body.size() && out.valid; at += piece) {
    const std::string part = body.substr(at, piece);
    out.valid = d.feed(part.data(), part.size(), [&](const char* p, std::size_t n) {
      out.text.append(p, n);
      return true;
    });
  }
  out.ended = d.ended();
  return out;
}

TEST(BodyDecoder, VouchesOnlyForAStreamThatReachedItsEnd) {
  std::string page;
  for (int i = 0; i < 400; ++i) page += "<div class=\"thumbnail-image\"><a href=\"/v/" +
                                        std::to_string(i) + "\">" + std::to_string(i * 7919) +
                                        "</a></div>\n";
  const std::string whole = compressed(page);
  ASSERT_GT(whole.size(), 100u);
  std::string badCrc = whole;
  // The gzip trailer is 8 bytes, the CRC-32 and then the length, 4 bytes each with the low byte
  // first. Size minus 6 is therefore the third CRC byte.
  badCrc[badCrc.size() - 6] ^= 0x55;  // inside the CRC-32 of the trailer
  std::string badLength = whole;
  // The third length byte, so flipping its low bit shifts the recorded length by 65536 while data
  // and CRC stay correct.
  badLength[badLength.size() - 2] ^= 0x01;  // inside the length of the trailer
  const std::string second = compressed("<p>the rest</p>");
  struct Case {
    const char* name;
    std::string body;
    BodyDecoder::Coding coding;
    bool valid, ended;
    // What it decodes to; where it is cut, what it decodes to begins with this (with the
    // page where nothing else is given).
    std::string text;
  };
  // Cutting 8 bytes removes exactly the trailer, and cutting 4 from the second member removes just
  // its length field. In both the deflate data is complete, yet ended must stay false because
  // nothing has confirmed it.
  const Case cases[] = {
      {"whole", whole, BodyDecoder::Coding::Gzip, true, true, page},
      {"cut in the deflate data", whole.substr(0, whole.size() / 2), BodyDecoder::Coding::Gzip,
       true, false, ""},
      {"cut in the trailer", whole.substr(0, whole.size() - 3), BodyDecoder::Coding::Gzip, true,
       false, ""},
      {"cut right before the trailer", whole.substr(0, whole.size() - 8),
       BodyDecoder::Coding::Gzip, true, false, ""},
      {"a wrong CRC", badCrc, BodyDecoder::Coding::Gzip, false, false, ""},
      {"a wrong length", badLength, BodyDecoder::Coding::Gzip, false, false, ""},
      {"two members", whole + second, BodyDecoder::Coding::Gzip, true, true,
       page + "<p>the rest</p>"},
      {"two members, the second cut", whole + second.substr(0, second.size() - 4),
       BodyDecoder::Coding::Gzip, true, false, page + "<p>the rest</p>"},
      {"bytes after the member that start none", whole + std::string(4, '\0'),
       BodyDecoder::Coding::Gzip, true, true, page},
      {"zlib whole", compressed(page, false), BodyDecoder::Coding::Deflate, true, true, page},
      {"zlib cut in its checksum",
       compressed(page, false).substr(0, compressed(page, false).size() - 2),
       BodyDecoder::Coding::Deflate, true, false, ""},
      {"not compressed at all", page, BodyDecoder::Coding::Gzip, false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time splits every header and trailer field across calls; 1 << 20 exceeds every
    // body here, so all of it arrives in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(piece);
      const Decoded d = decode(c.body, c.coding, piece);
      EXPECT_EQ(d.valid, c.valid);
      EXPECT_EQ(d.ended, c.ended);
      const std::string& full = c.text.empty() ? page : c.text;
      // An ended stream must match exactly. A cut one may yield any amount up to the full text,
      // provided it is a prefix of it; for a refused body the text is not compared.
      if (c.ended) {
        EXPECT_EQ(d.text, full);
      } else if (c.valid) {
        EXPECT_LE(d.text.size(), full.size());
        EXPECT_EQ(d.text.compare(0, std::min(d.text.size(), full.size()), full, 0,
                                 std::min(d.text.size(), full.size())), 0);
      }
    }
  }
}

TEST(BodyDecoder, KnowsTheCodingsItDecodes) {
  struct Case {
    const char* value;
    std::optional<BodyDecoder::Coding> coding;
    bool unsupported;
  };
  const Case cases[] = {
      {"gzip", BodyDecoder::Coding::Gzip, false},     {" GZip ", BodyDecoder::Coding::Gzip, false},
      {"x-gzip", BodyDecoder::Coding::Gzip, false},   {"deflate", BodyDecoder::Coding::Deflate, false},
      {"identity", std::nullopt, false},              {"", std::nullopt, false},
      {"br", std::nullopt, true},                     {"gzip, gzip", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Starts as the opposite of the expected flag, so the check below fails if codingOf leaves it
    // unwritten.
    bool unsupported = !c.unsupported;
    EXPECT_EQ(BodyDecoder::codingOf(c.value, unsupported), c.coding);
    EXPECT_EQ(unsupported, c.unsupported);
  }
}

}  // namespace
}  // namespace vellix
