#include "image/jpegcheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/imagehdr.h"
#include "image/jpeg.h"
#include "test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vellix::ImageFormat;
using vellix::JpegCheck;

// The two must be different vectors, because inserting a vector's own range into itself is
// undefined.
void add(Bytes& to, const Bytes& b) {
  to.insert(to.end(), b.begin(), b.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) add(out, p);
  return out;
}

Bytes str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A run of 0xFF, used as the fill bytes that may stand before a marker.
Bytes ff(std::size_t n) {
  return Bytes(n, 0xFF);
}

// n must not be larger than the size of b.
Bytes prefixOf(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// The length field counts itself but not the marker: the 65 payload bytes of kDqt give 67, written
// as FF DB 00 43. The largest payload is 65533 bytes, as a longer one would not fit the two length
// bytes and would be cut by the casts.
Bytes seg(std::uint8_t marker, const Bytes& payload) {
  const std::size_t len = payload.size() + 2;
  Bytes out = {0xFF, marker, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  add(out, payload);
  return out;
}

// A frame header for `ncomp` components, 16 × `h` pixels (h 0: the height comes in a DNL).
Bytes sof(std::uint8_t marker, int ncomp, int h = 16) {
  Bytes p = {8,  static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h), 0,
             16, static_cast<std::uint8_t>(ncomp)};
  // Three bytes for each component after the six fixed ones, so three components make a segment
  // length of 8 + 3 × 3 = 17. The ids count from 1, which is what the scan headers refer to.
  for (int i = 0; i < ncomp; ++i) add(p, {static_cast<std::uint8_t>(i + 1), 0x11, 0});
  return seg(marker, p);
}

// A scan header over the components `ids`, spectral selection ss..se.
Bytes sos(const Bytes& ids, std::uint8_t ss = 0, std::uint8_t se = 63) {
  // Two bytes for each component between the count and three closing bytes, so the segment length
  // is 6 + 2 × 3 = 12 for three components.
  Bytes p = {static_cast<std::uint8_t>(ids.size())};
  for (std::uint8_t id : ids) add(p, {id, 0x00});
  add(p, {ss, se, 0});
  return seg(0xDA, p);
}

// Entropy-coded data as an encoder writes it: every 0xFF stuffed with a zero, and, with a
// restart interval, RSTn markers cycling through 0..7. 0xFF is made common so that the
// stuffing shows up often.
Bytes entropy(std::size_t n, std::uint32_t seed, std::size_t restartEvery = 0) {
  // The fixed seed gives the same bytes in each run, so offsets and byte counts in the expected
  // texts hold still.
  std::mt19937 rng(seed);
  Bytes out;
  int rst = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    // The second draw can also come out as 0xFF, which is why the stuffing below looks at the byte
    // and not at the branch taken.
    const std::uint8_t b = rng() % 8 == 0 ? 0xFF : static_cast<std::uint8_t>(rng());
    out.push_back(b);
    if (b == 0xFF) out.push_back(0x00);
    // The interval counts generated bytes here, not coded image units. No marker follows the last
    // byte: 700 bytes with an interval of 50 get 13 markers, not 14.
    if (restartEvery && i % restartEvery == 0 && i != n) {
      add(out, {0xFF, static_cast<std::uint8_t>(0xD0 + rst)});
      // After D7 the numbering starts again at D0.
      rst = (rst + 1) % 8;
    }
  }
  return out;
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};
const Bytes kJfif = seg(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
const Bytes kAdobe = seg(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2});
const Bytes kDqt = seg(0xDB, Bytes(65, 1));
// One byte for the table's class and number, sixteen counts by code length, then the symbols. The
// counts add up to one, so exactly one symbol follows.
const Bytes kDht = seg(0xC4, cat({{0x00}, Bytes(15, 0), {1}, {0x2A}}));
const Bytes kDri = seg(0xDD, {0, 4});
const Bytes kCom = seg(0xFE, str("made by hand"));

// A JPEG with the offsets the cut points need.
struct Built {
  // The offsets let the cut points be named by structure: frameAt is the 0xFF of the frame header,
  // afterFrame the first byte behind it, afterScanHeader the first byte of scan data.
  Bytes bytes;
  std::size_t frameAt = 0, afterFrame = 0, afterScanHeader = 0;
};

// Without restart markers the frame header starts at byte 89, after 2 bytes of SOI, 18 of JFIF and
// 69 of quantization table, and the scan data at byte 166. With them a 6-byte restart segment
// moves both back.
Built baseline(std::size_t restartEvery = 0) {
  Built b;
  b.bytes = cat({kSoi, kJfif, kDqt});
  if (restartEvery) add(b.bytes, kDri);
  b.frameAt = b.bytes.size();
  add(b.bytes, sof(0xC0, 3));
  b.afterFrame = b.bytes.size();
  add(b.bytes, cat({kDht, kDht, sos({1, 2, 3})}));
  b.afterScanHeader = b.bytes.size();
  add(b.bytes, cat({entropy(3000, 7, restartEvery), kEoi}));
  return b;
}

// Progressive: a DC scan over all components, then AC scans with tables, a comment and a
// restart interval between them.
Built progressive() {
  // afterScanHeader belongs to the first of several scans here, so tables, a comment and further
  // scan headers still follow it.
  Built b;
  b.bytes = cat({kSoi, kJfif, kDqt});
  b.frameAt = b.bytes.size();
  add(b.bytes, sof(0xC2, 3));
  b.afterFrame = b.bytes.size();
  add(b.bytes, cat({kDht, sos({1, 2, 3}, 0, 0)}));
  b.afterScanHeader = b.bytes.size();
  add(b.bytes, cat({entropy(400, 1), kDht, sos({1}, 1, 5), entropy(900, 2), kCom, kDht,
                    sos({2}, 1, 63), entropy(500, 3), kDri, sos({3}, 1, 63), entropy(700, 4, 50),
                    kDqt, sos({1}, 6, 63), entropy(800, 5), kEoi}));
  return b;
}

// Exif keeps a whole JPEG thumbnail inside APP1: its markers are payload, not structure.
// Here the largest APP1 there is, full of them.
Bytes withThumbnails() {
  const Bytes thumb = cat({kSoi, kDqt, sof(0xC0, 1), kDht, sos({1}), entropy(100, 17), kEoi});
  Bytes app;
  while (app.size() + thumb.size() <= 65533) add(app, thumb);
  // Zeros fill the payload up to 65533 bytes, which makes the length field its maximum, FF FF.
  app.resize(65533, 0);
  return cat({kSoi, seg(0xE1, app), kDqt, sof(0xC0, 1), kDht, sos({1}), entropy(100, 15), kEoi});
}

// The same file arriving in the pieces `sizes` (cycled) and in one piece must get the
// same verdict.
struct Verdict {
  std::string problem;
  ImageFormat kind;
  bool broken;
  std::uint64_t bytes;
  bool operator==(const Verdict&) const = default;
};

// Lets the test framework print a readable verdict when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << '"' << v.problem << "\" kind " << static_cast<int>(v.kind) << " broken " << v.broken
            << " bytes " << v.bytes;
}

Verdict verdict(const JpegCheck& c) {
  return {c.problem(), c.kind(), c.broken(), c.bytes()};
}

// The reference result the split feeds are measured against. For an empty image it still makes one
// call, with a length of 0.
Verdict whole(const Bytes& b) {
  JpegCheck c;
  c.feed(b.data(), b.size());
  return verdict(c);
}

// next must give at least 1, or the loop would not advance. The last piece is trimmed to what is
// left, and an empty image leads to no feed at all.
template <class NextSize>
Verdict chunked(const Bytes& b, NextSize next) {
  JpegCheck c;
  for (std::size_t at = 0; at < b.size();) {
    const std::size_t n = std::min(next(), b.size() - at);
    c.feed(b.data() + at, n);
    at += n;
  }
  return verdict(c);
}

// Uses the plural form, so texts about a single byte are spelled out where they are needed.
std::string bytesNote(std::size_t n) {
  return " (" + std::to_string(n) + " bytes)";
}

std::string corpus(const std::string& name) {
  return testfiles::readFile(std::string(VELLIX_TEST_SOURCE_DIR) + "/../fuzz/corpus/jpeg/" + name);
}

// Takes a file of the fuzz corpus as bytes, so the tests and the fuzzer share their samples.
Bytes fromFile(const std::string& name) {
  const std::string s = corpus(name);
  return Bytes(s.begin(), s.end());
}

struct Named {
  std::string name;
  Bytes bytes;
};

std::vector<Named> wholeJpegs() {
  const Bytes trailer = cat({str("\r\n<html>"), {0xFF, 0xD8, 0xFF, 0x00, 0xFF}});
  const Bytes rst0 = {0xD0};  // after fill bytes
  const Bytes fill = cat({kSoi, ff(2), kJfif, ff(1), kDqt, ff(3), sof(0xC0, 1), kDht, ff(2),
                          sos({1}), entropy(200, 9), ff(2), rst0, entropy(200, 10), ff(3), kEoi});
  const Bytes tem = {0xFF, 0x01};
  const Bytes dnl = seg(0xDC, {0, 16});
  const Bytes stray = {0x00, 0x12};
  return {
      {"baseline", baseline().bytes},
      {"restart markers", baseline(16).bytes},
      {"progressive", progressive().bytes},
      {"grey", cat({kSoi, kJfif, kDqt, sof(0xC0, 1), kDht, sos({1}), entropy(500, 11), kEoi})},
      {"Adobe CMYK",
       cat({kSoi, kAdobe, kDqt, sof(0xC0, 4), kDht, sos({1, 2, 3, 4}), entropy(600, 12), kEoi})},
      {"extended sequential",
       cat({kSoi, kDqt, sof(0xC1, 3), kDht, sos({1, 2, 3}), entropy(300, 13), kEoi})},
      {"bytes after the end-of-image marker", cat({baseline().bytes, trailer})},
      // In the headers, and in the scan data before a restart marker and before the EOI.
      {"fill bytes before markers", fill},
      // TEM stands alone, a segment may be only its length; a DNL segment that repeats the
      // height the frame gave is harmless.
      {"TEM, an empty comment and DNL", cat({kSoi, tem, seg(0xFE, {}), kDqt, sof(0xC0, 1), kDht,
                                             sos({1}), entropy(300, 14), dnl, kEoi})},
      {"the largest APP segment", withThumbnails()},
      {"a scan with no data", cat({kSoi, sof(0xC0, 1), kDht, sos({1}), kEoi})},
      // Decoders skip stray bytes between segments with a warning.
      {"stray bytes between segments",
       cat({kSoi, kJfif, stray, kDqt, sof(0xC0, 1), kDht, sos({1}), entropy(100, 16), kEoi})},
      {"rgb.jpg", fromFile("rgb.jpg")},
      {"grey.jpg", fromFile("grey.jpg")},
      {"cmyk.jpg", fromFile("cmyk.jpg")},
  };
}

TEST(JpegCheck, WholeJpegs) {
  for (const Named& f : wholeJpegs()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(whole(f.bytes), (Verdict{"", ImageFormat::Jpeg, false, f.bytes.size()}));
  }
}

// An input together with the exact text expected from problem(). The malformed images use it as
// well.
struct Cut {
  std::string name;
  Bytes bytes;
  std::string problem;
};

std::vector<Cut> cuts() {
  std::vector<Cut> out;
  // Takes the first n bytes of b and works out the expected text from n alone, because every cut
  // is reported the same way wherever it falls.
  auto push = [&](const std::string& name, const Bytes& b, std::size_t n) {
    const Bytes head = prefixOf(b, n);
    std::string p = n == 0   ? "image is empty (0 bytes)"
                    : n == 1 ? "image ends before its end-of-image marker (1 byte)"
                             : "image ends before its end-of-image marker" + bytesNote(n);
    out.push_back({name, head, p});
  };
  for (const auto& [which, b] : {std::pair{"baseline", baseline()},
                                 {"restart markers", baseline(16)},
                                 {"progressive", progressive()}}) {
    const std::string w = which;
    const std::size_t n = b.bytes.size();
    push(w + ": empty", b.bytes, 0);
    push(w + ": one byte", b.bytes, 1);
    push(w + ": after the SOI", b.bytes, 2);
    // Two bytes of SOI, two of the next marker and the first of its two length bytes.
    push(w + ": inside the first segment length", b.bytes, 5);
    // Marker, length, sample precision, height and width have come, but the component count has
    // not.
    push(w + ": inside the frame header", b.bytes, b.frameAt + 9);
    push(w + ": just after the frame header", b.bytes, b.afterFrame);
    push(w + ": just after the scan header", b.bytes, b.afterScanHeader);
    push(w + ": at 60 %", b.bytes, n * 6 / 10);
    // The image now ends in the 0xFF of its end-of-image marker, which could still turn into any
    // marker.
    push(w + ": without the last byte", b.bytes, n - 1);
    push(w + ": without the last two bytes", b.bytes, n - 2);
  }
  // Cut right after an 0xFF in the scan data, and after a restart marker.
  const Bytes r = baseline(16).bytes;
  // Looks for the first 0xFF and the first restart marker in the scan data; ff and rst count the
  // finds so that each is used once. The first cut hides the byte that tells stuffing from a
  // marker, the second falls right behind a complete marker.
  for (std::size_t i = baseline(16).afterScanHeader, ff = 0, rst = 0; i + 1 < r.size(); ++i) {
    if (r[i] != 0xFF) continue;
    if (!ff++) push("after an FF in the scan data", r, i + 1);
    if (r[i + 1] >= 0xD0 && r[i + 1] <= 0xD7 && !rst++) push("after a restart marker", r, i + 2);
  }
  // Whole thumbnails have come, the image itself has not.
  push("inside an APP1 holding thumbnails", withThumbnails(), 50000);
  // The fuzz corpus' progressive seed: its last scan header stops after the marker, and the
  // FF D9 behind it is that header's length, not an EOI.
  const Bytes p = fromFile("progressive.jpg");
  // Taken whole, since the file is already incomplete as it stands.
  push("progressive.jpg", p, p.size());
  return out;
}

TEST(JpegCheck, CutShort) {
  for (const Cut& c : cuts()) {
    SCOPED_TRACE(c.name);
    const Verdict v = whole(c.bytes);
    EXPECT_EQ(v.problem, c.problem);
    // A cut file could still be completed: it is not broken while it arrives.
    EXPECT_FALSE(v.broken);
    EXPECT_EQ(v.kind, c.bytes.size() < 2 ? ImageFormat::Unknown : ImageFormat::Jpeg);
  }
}

// One structural fault in each image, with the byte offset where it must be reported.
std::vector<Cut> malformed() {
  const Bytes head = cat({kSoi, kJfif, kDqt});
  // Offsets in the expected texts are derived from the parts: h is 89, and f is 130 after a
  // 19-byte frame header and a 22-byte Huffman table.
  const std::size_t h = head.size();
  const Bytes frame = cat({head, sof(0xC0, 3), kDht});
  const std::size_t f = frame.size();
  const Bytes scan = cat({sos({1, 2, 3}), entropy(300, 21)});
  const Bytes withScan = cat({frame, scan});
  // Adds a byte and writes 18 into the low length byte at index 3, so the segment is complete but
  // does not fit its three components, which need 17.
  Bytes sof18 = sof(0xC0, 3);
  sof18.insert(sof18.end(), 0);
  sof18[3] = 18;
  // The other way round: two bytes fewer and a matching length of 10, where three components need
  // 12.
  Bytes sos10 = sos({1, 2, 3});
  sos10.erase(sos10.end() - 2, sos10.end());
  sos10[3] = 10;
  auto m = [](const std::string& why) { return "image is malformed: " + why; };
  // Offsets point at the 0xFF directly before the marker code. The zero-length case begins with a
  // fill byte, so its marker is at h + 1 and not h. The headers with no or five components have
  // lengths that fit these counts, so it is the count itself that must be refused.
  std::vector<Cut> cases = {
      {"segment length 1", cat({kSoi, {0xFF, 0xE0, 0, 1}}),
       m("segment FFE0 at byte 2 has length 1")},
      {"segment length 0", cat({head, {0xFF, 0xFF, 0xC4, 0, 0}}),
       m("segment FFC4 at byte " + std::to_string(h + 1) + " has length 0")},
      {"frame header too short", cat({head, seg(0xC0, {8, 0, 16, 0})}),
       m("segment FFC0 at byte " + std::to_string(h) + " has length 6")},
      {"frame header length for its components", cat({head, sof18}),
       m("frame header at byte " + std::to_string(h) + " has length 18 for 3 components")},
      {"frame header with no components", cat({head, seg(0xC2, {8, 0, 16, 0, 16, 0})}),
       m("frame header at byte " + std::to_string(h) + " has 0 components")},
      {"scan header length for its components", cat({frame, sos10}),
       m("scan header at byte " + std::to_string(f) + " has length 10 for 3 components")},
      {"scan header with five components", cat({frame, sos({1, 2, 3, 4, 5})}),
       m("scan header at byte " + std::to_string(f) + " has 5 components")},
      {"scan header too short", cat({frame, {0xFF, 0xDA, 0, 2}}),
       m("segment FFDA at byte " + std::to_string(f) + " has length 2")},
      {"scan before the frame header", cat({head, scan}),
       m("a scan before the frame header at byte " + std::to_string(h))},
      {"second frame header", cat({frame, sof(0xC2, 3)}),
       m("a second frame header at byte " + std::to_string(f))},
      {"frame header after a scan", cat({withScan, sof(0xC0, 3)}),
       m("a second frame header at byte " + std::to_string(withScan.size()))},
      {"EOI before the frame header", cat({head, kEoi}),
       m("end-of-image marker before the frame header at byte " + std::to_string(h))},
      {"EOI before any scan", cat({frame, kEoi}),
       m("end-of-image marker before any scan at byte " + std::to_string(f))},
      {"second SOI", cat({head, kSoi}),
       m("a second start-of-image marker at byte " + std::to_string(h))},
      {"SOI in the scan data", cat({withScan, kSoi}),
       m("a second start-of-image marker at byte " + std::to_string(withScan.size()))},
      {"reserved marker", cat({head, {0xFF, 0x4A, 0, 4, 0, 0}}),
       m("reserved marker FF4A at byte " + std::to_string(h))},
      {"rgb-ids.jpg", fromFile("rgb-ids.jpg"), m("segment FFDA at byte 21 has length 2")},
  };
  for (Cut& c : cases) {
    // Whatever follows does not mend it, and the count covers every byte fed.
    add(c.bytes, cat({scan, kEoi}));
    // The count has to be taken after the rest was added, as it is part of the expected text.
    c.problem += bytesNote(c.bytes.size());
  }
  return cases;
}

TEST(JpegCheck, Malformed) {
  for (const Cut& c : malformed()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(whole(c.bytes), (Verdict{c.problem, ImageFormat::Jpeg, true, c.bytes.size()}));
  }
}

// Broken as soon as the bad bytes came, not only at the end.
TEST(JpegCheck, BrokenAtTheFault) {
  // With one component the head is 102 bytes long, so the marker is reported at byte 102 and the
  // total is 104.
  const Bytes head = cat({kSoi, kJfif, kDqt, sof(0xC0, 1)});
  JpegCheck c;
  c.feed(head.data(), head.size());
  EXPECT_FALSE(c.broken());
  // A lone 0xFF may be fill or the start of any marker, so it decides nothing; the next byte does.
  c.feed(kEoi.data(), 1);
  EXPECT_FALSE(c.broken());
  c.feed(kEoi.data() + 1, 1);
  EXPECT_TRUE(c.broken());
  const std::string p = c.problem();
  EXPECT_EQ(p, "image is malformed: end-of-image marker before any scan at byte " +
                   std::to_string(head.size()) + bytesNote(head.size() + 2));
}

// A frame header with its fields given one by one: `ncomp` components, 16 × `h` pixels.
Bytes frame(std::uint8_t marker, int precision, int ncomp, int h = 16) {
  Bytes b = sof(marker, ncomp, h);
  b[4] = static_cast<std::uint8_t>(precision);
  return b;
}

struct FrameKind {
  std::string name;
  Bytes frame;
  std::string kind;  // "" for a frame the binder embeds
};

// Every frame process T.81 defines, and the fields of a DCT frame that PDF readers do not
// decode.
std::vector<FrameKind> frameKinds() {
  const std::string lossless = "a lossless JPEG", hierarchical = "a hierarchical JPEG",
                    arithmetic = "an arithmetic-coded JPEG";
  return {
      {"baseline", frame(0xC0, 8, 3), ""},
      {"extended sequential", frame(0xC1, 8, 3), ""},
      {"progressive", frame(0xC2, 8, 3), ""},
      {"grey", frame(0xC0, 8, 1), ""},
      {"four components", frame(0xC2, 8, 4), ""},
      {"lossless", frame(0xC3, 8, 3), lossless},
      {"lossless, 16-bit", frame(0xC3, 16, 1), lossless},
      {"differential sequential", frame(0xC5, 8, 3), hierarchical},
      {"differential progressive", frame(0xC6, 8, 3), hierarchical},
      {"differential lossless", frame(0xC7, 8, 3), lossless},
      {"arithmetic sequential", frame(0xC9, 8, 3), arithmetic},
      {"arithmetic progressive", frame(0xCA, 8, 3), arithmetic},
      {"arithmetic lossless", frame(0xCB, 8, 3), lossless},
      {"arithmetic differential sequential", frame(0xCD, 8, 3), hierarchical},
      {"arithmetic differential progressive", frame(0xCE, 8, 3), hierarchical},
      {"arithmetic differential lossless", frame(0xCF, 8, 3), lossless},
      {"12-bit extended sequential", frame(0xC1, 12, 3), "a 12-bit JPEG"},
      {"12-bit progressive", frame(0xC2, 12, 1), "a 12-bit JPEG"},
      {"12-bit arithmetic: the coding first", frame(0xC9, 12, 3), arithmetic},
      {"16-bit baseline", frame(0xC0, 16, 3), "a JPEG of a sample precision other than 8 bits"},
      {"height left to a DNL segment", frame(0xC0, 8, 3, 0),
       "a JPEG whose height follows its first scan (a DNL segment)"},
      {"two components", frame(0xC0, 8, 2), "a two-component JPEG"},
      {"five components", frame(0xC1, 8, 5), "a JPEG of more than four components"},
  };
}

// Known from the frame header as it arrives: broken the moment its last byte is in, not
// before, and never worth asking for again. The header reader agrees on every kind, so a
// page that passes the arrival check always has a header the binder reads.
TEST(JpegCheck, FrameKindsTheBinderDoesNotEmbed) {
  const Bytes head = cat({kSoi, kJfif, kDqt});
  for (const FrameKind& k : frameKinds()) {
    SCOPED_TRACE(k.name);
    const Bytes rest = cat({kDht, sos({1}), entropy(300, 31), kEoi});
    const Bytes file = cat({head, k.frame, rest});
    JpegCheck c;
    c.feed(file.data(), head.size() + k.frame.size() - 1);
    EXPECT_FALSE(c.broken());
    c.feed(file.data() + head.size() + k.frame.size() - 1, 1);
    EXPECT_EQ(c.broken(), !k.kind.empty());
    EXPECT_EQ(c.unembeddable(), !k.kind.empty());
    c.feed(rest.data(), rest.size());
    EXPECT_EQ(c.kind(), ImageFormat::Jpeg);
    EXPECT_EQ(c.problem(),
              k.kind.empty() ? "" : "image is " + k.kind + ", which this tool cannot embed");
    EXPECT_EQ(vellix::readImageHeader(file.data(), file.size()).has_value(), k.kind.empty());
  }
}

// Three components coded as RGB, which the registration refuses, are refused as the first
// scan header arrives: by then every segment that tells the coding has come.
TEST(JpegCheck, ColoursCodedAsRgb) {
  const Bytes adobe0 = seg(0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0});
  Bytes rgbIds = sof(0xC0, 3);
  for (int i = 0; i < 3; ++i) rgbIds[10 + 3 * i] = static_cast<std::uint8_t>("RGB"[i]);
  const std::string rgb =
      "image is a JPEG whose colours are coded as RGB, which this tool cannot embed";
  const struct {
    const char* name;
    Bytes head;  // up to the first scan header
    std::string problem;
  } rows[] = {
      {"Adobe, transform 0", cat({kSoi, adobe0, kDqt, sof(0xC0, 3), kDht}), rgb},
      {"Adobe, transform 0, after the frame", cat({kSoi, kDqt, sof(0xC2, 3), adobe0, kDht}), rgb},
      {"component ids R, G, B", cat({kSoi, kDqt, rgbIds, kDht}), rgb},
      {"component ids R, G, B in a JFIF file", cat({kSoi, kJfif, kDqt, rgbIds, kDht}), ""},
      {"JFIF after the frame", cat({kSoi, adobe0, rgbIds, kJfif, kDht}), ""},
      {"Adobe, transform 1 (YCbCr)", cat({kSoi, kAdobe, sof(0xC0, 3), kDht}), ""},
      {"no JFIF, no Adobe, ids 1, 2, 3", cat({kSoi, kDqt, sof(0xC0, 3), kDht}), ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Bytes scan = sos({1, 2, 3});
    const Bytes file = cat({r.head, scan, entropy(200, 34), kEoi});
    JpegCheck c;
    c.feed(file.data(), r.head.size() + scan.size() - 1);
    EXPECT_FALSE(c.broken());
    c.feed(file.data() + r.head.size() + scan.size() - 1,
           file.size() - r.head.size() - scan.size() + 1);
    EXPECT_EQ(c.problem(), r.problem);
    EXPECT_EQ(c.unembeddable(), !r.problem.empty());
    // The registration agrees.
    EXPECT_EQ(vellix::parseJpeg(file.data(), file.size()).err.operator bool(), !r.problem.empty());
  }
}

TEST(JpegCheck, FrameHeaderFieldsOutOfRange) {
  const Bytes head = cat({kSoi, kJfif, kDqt});
  Bytes zeroWidth = sof(0xC0, 1);
  zeroWidth[7] = zeroWidth[8] = 0;
  Bytes sampling = sof(0xC0, 1);
  sampling[11] = 0x51;
  Bytes table = sof(0xC2, 3);
  table[18] = 4;
  for (const auto& [name, f] : {std::pair{"zero width", zeroWidth},
                                {"horizontal sampling 5", sampling},
                                {"quantisation table 4", table}}) {
    SCOPED_TRACE(name);
    const Bytes file = cat({head, f, kDht, sos({1}), entropy(100, 32), kEoi});
    const Verdict v = whole(file);
    EXPECT_EQ(v.problem, "image is malformed: frame header at byte " + std::to_string(head.size()) +
                             " has a width of 0, or a component's sampling factors or table out "
                             "of range" +
                             bytesNote(file.size()));
    EXPECT_TRUE(v.broken);
    EXPECT_FALSE(vellix::readImageHeader(file.data(), file.size()).has_value());
  }
}

// What the arrival check passes, the binder's header reader reads: a page that arrived is
// never found unreadable at binding.
TEST(JpegCheck, WholeJpegsHaveReadableHeaders) {
  for (const Named& f : wholeJpegs()) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(vellix::readImageHeader(f.bytes.data(), f.bytes.size()).has_value());
  }
}

struct KindCase {
  std::string name;
  Bytes bytes;
  ImageFormat kind;
  std::size_t knownAt;  // bytes needed to tell; 0: never told
  std::string problem;
};

TEST(JpegCheck, KindFromTheFirstBytes) {
  const Bytes png = cat(
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, {0, 0, 0, 13}, str("IHDR"), Bytes(13, 1)});
  const Bytes gif87 = cat({str("GIF87a"), Bytes(20, 0)});
  const Bytes gif89 = cat({str("GIF89a"), Bytes(20, 0)});
  const Bytes html = str("<!DOCTYPE html><html><body>Not found</body></html>\n");
  const KindCase cases[] = {
      {"PNG", png, ImageFormat::Png, 8, "image is a PNG, not a JPEG" + bytesNote(png.size())},
      {"GIF87a", gif87, ImageFormat::Gif, 6, "image is a GIF, not a JPEG (26 bytes)"},
      {"GIF89a", gif89, ImageFormat::Gif, 6, "image is a GIF, not a JPEG (26 bytes)"},
      {"HTML", html, ImageFormat::Other, 1, "image is not a JPEG" + bytesNote(html.size())},
      {"PNG-like", str("\x89PNx1234"), ImageFormat::Other, 4, "image is not a JPEG (8 bytes)"},
      {"GIF88a", str("GIF88a"), ImageFormat::Other, 5, "image is not a JPEG (6 bytes)"},
      {"FF then not D8",
       {0xFF, 0xD9, 0xFF, 0xD8},
       ImageFormat::Other,
       2,
       "image is not a JPEG (4 bytes)"},
      {"a PNG cut inside its signature", prefixOf(png, 5), ImageFormat::Unknown, 0,
       "image is not a JPEG (5 bytes)"},
      {"a lone G", str("G"), ImageFormat::Unknown, 0, "image is not a JPEG (1 byte)"},
      {"JPEG", baseline().bytes, ImageFormat::Jpeg, 2, ""},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    JpegCheck check;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
      const bool known = c.knownAt && i >= c.knownAt;
      ASSERT_EQ(check.kind(), known ? c.kind : ImageFormat::Unknown) << "after " << i << " bytes";
      ASSERT_EQ(check.broken(), known && c.kind != ImageFormat::Jpeg) << "after " << i << " bytes";
      check.feed(&c.bytes[i], 1);
    }
    EXPECT_EQ(check.kind(), c.kind);
    EXPECT_EQ(check.problem(), c.problem);
  }
}

// The property the download path relies on: how the network splits a body never changes
// the verdict.
TEST(JpegCheck, AnySplitGivesTheSameVerdict) {
  std::vector<Named> all = wholeJpegs();
  for (const FrameKind& k : frameKinds()) {
    all.push_back({k.name, cat({kSoi, k.frame, kDht, sos({1}), entropy(200, 33), kEoi})});
  }
  for (const Cut& c : cuts()) all.push_back({c.name, c.bytes});
  for (const Cut& c : malformed()) all.push_back({c.name, c.bytes});
  all.push_back({"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0}});
  all.push_back({"GIF", str("GIF89a0123")});
  all.push_back({"HTML", str("<html></html>")});
  std::mt19937 rng(2024);
  for (const Named& f : all) {
    SCOPED_TRACE(f.name);
    const Verdict one = whole(f.bytes);
    EXPECT_EQ(chunked(f.bytes, [] { return std::size_t{1}; }), one) << "1-byte chunks";
    for (int round = 0; round < 20; ++round) {
      // Mostly small chunks, now and then a large one.
      const std::size_t cap = round % 4 == 3 ? 20000 : 9;
      EXPECT_EQ(chunked(f.bytes, [&] { return std::size_t{1} + rng() % cap; }), one)
          << "random chunks, round " << round;
    }
    if (f.bytes.size() > 8000) continue;
    for (std::size_t cut = 0; cut <= f.bytes.size(); ++cut) {
      JpegCheck c;
      c.feed(f.bytes.data(), cut);
      c.feed(f.bytes.data() + cut, f.bytes.size() - cut);
      ASSERT_EQ(verdict(c), one) << "split at " << cut;
    }
  }
}

// Once broken, more bytes are only counted.
TEST(JpegCheck, FeedAfterBrokenOnlyCounts) {
  JpegCheck c;
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  c.feed(png.data(), png.size());
  ASSERT_TRUE(c.broken());
  const Bytes rest = baseline().bytes;
  c.feed(rest.data(), rest.size());
  c.feed(nullptr, 0);
  EXPECT_EQ(c.kind(), ImageFormat::Png);
  EXPECT_EQ(c.bytes(), png.size() + rest.size());
  EXPECT_EQ(c.problem(), "image is a PNG, not a JPEG" + bytesNote(png.size() + rest.size()));
}

}  // namespace
