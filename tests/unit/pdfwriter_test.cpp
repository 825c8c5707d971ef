/*
 * Writes small PDFs from made-up JPEGs into a temporary directory, then takes the files apart
 * again to check them byte by byte. Objects are looked up through the cross-reference table, so a
 * wrong offset shows as an empty object in whichever check reads it. The page files are opened
 * first and their descriptors handed to the writer; they stay the test's own and are closed after
 * the writer is gone. Further tests cover page scaling, the blank document, the error that sticks
 * and what is left in the directory afterwards.
 */
#include "pdf/pdfwriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/syserror.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

using testfiles::readFile;
using testfiles::writeFile;

// A JPEG header of the given size with a little scan data: enough for
// embedding, which never decodes.
std::string jpegBytes(int w, int h, int ncomp) {
  std::string s = "\xFF\xD8";
  // The length is given because the literal holds zero bytes, at the first of which a plain C
  // string would end.
  s += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  // The segment's length counts its own two bytes, the precision, height, width and component
  // count, then three bytes a component: 17 for three components, 11 for one.
  const int len = 8 + 3 * ncomp;
  // Height comes before width, each with its high byte first: 1500 by 1000 is written as 05 DC 03
  // E8.
  s += {'\xFF',
        '\xC0',
        0,
        static_cast<char>(len),
        8,
        static_cast<char>(h >> 8),
        static_cast<char>(h),
        static_cast<char>(w >> 8),
        static_cast<char>(w),
        static_cast<char>(ncomp)};
  for (int i = 0; i < ncomp; ++i) s += {static_cast<char>(i + 1), '\x11', 0};
  s += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  // The remainder is at most 250, so no 0xFF turns up in the scan data and nothing in it looks
  // like a marker.
  for (int i = 0; i < 5000; ++i) s += static_cast<char>(i * 7 % 251);
  s += "\xFF\xD9";
  return s;
}

// Gives each test a directory of its own, removed with its contents afterwards, so that a listing
// of it shows exactly what the writer left behind.
class PdfWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a buffer it may change.
    std::string tmpl = (fs::temp_directory_path() / "vellix-writer-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opens a page file and reads its header as the binding does.
  int openImage(const std::string& name, const std::string& data, vellix::ImageInfo& info,
                int flags = O_RDONLY) {
    std::string path = dir_ + "/" + name;
    writeFile(path, data);
    int fd = open(path.c_str(), O_RDONLY);
    vellix::FdSource src(fd);
    vellix::ByteStream in(src);
    auto got = vellix::readImageInfo(in);
    EXPECT_TRUE(got.has_value()) << name;
    if (got) info = *got;
    // The header has to be read through a readable descriptor first. Only then is the file opened
    // again with the flags asked for, which lets a test hand over a valid header with content that
    // cannot be read.
    if (flags != O_RDONLY) {
      close(fd);
      fd = open(path.c_str(), flags);
    }
    // The caller owns the descriptor and closes it once the writer is done with it.
    return fd;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted to compare with a
    // fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

// The object `n` as found through the cross-reference table, which must point
// at its "n 0 obj" line.
std::string object(const std::string& pdf, int n) {
  std::size_t sx = pdf.rfind("startxref\n");
  if (sx == std::string::npos) return {};
  std::size_t xref = std::stoul(pdf.substr(sx + 10));
  if (pdf.compare(xref, 5, "xref\n") != 0) return {};
  // After "xref" comes one line with the first number and the count, then entries of exactly 20
  // bytes. Entry n therefore starts 20 * n bytes past that line's end, which holds only for a
  // single section that starts at object 0.
  std::size_t entry = pdf.find('\n', xref + 5) + 1 + 20 * static_cast<std::size_t>(n);
  // The first ten digits of an entry are the object's byte offset in the file.
  std::size_t off = std::stoul(pdf.substr(entry, 10));
  std::string head = std::to_string(n) + " 0 obj\n";
  if (pdf.compare(off, head.size(), head) != 0) return {};
  // The first "endobj" line after the offset ends the object, so stream data used in these tests
  // must not contain that text.
  std::size_t end = pdf.find("endobj\n", off);
  return pdf.substr(off + head.size(), end - off - head.size());
}

std::string inflate(const std::string& z) {
  std::string out(1 << 16, '\0');
  // Going in, n is the room in the buffer; coming out, it is the length produced. Content of more
  // than 64 KiB does not fit and is reported like data that is not zlib.
  uLongf n = out.size();
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(z.data()),
                 z.size()) != Z_OK) {
    return "<not zlib>";
  }
  out.resize(n);
  return out;
}

std::string streamData(const std::string& obj) {
  // The start is the first match and the end the last one, so bytes within the stream that happen
  // to read "endstream" do not cut it short. The 10 below is the length of the opening marker.
  std::size_t b = obj.find(">>\nstream\n");
  std::size_t e = obj.rfind("\nendstream\n");
  if (b == std::string::npos || e == std::string::npos) return {};
  return obj.substr(b + 10, e - b - 10);
}

TEST_F(PdfWriterTest, WritesOnePassDocument) {
  // Away from UTC, a creation date written in UTC would be three hours off and fall outside the
  // range checked further down.
  setenv("TZ", "XXX-3", 1);  // three hours east of UTC, no daylight saving
  tzset();
  const std::string big = jpegBytes(1000, 1500, 3), a4 = jpegBytes(210, 297, 1);
  const std::string out = dir_ + "/book.pdf";
  vellix::ImageInfo i1, i2;
  int f1 = openImage("p1.jpg", big, i1), f2 = openImage("p2.jpg", a4, i2);
  const std::time_t before = std::time(nullptr);
  {
    vellix::PdfWriter pdf(out);
    pdf.addPage(1000, 1500);
    pdf.registerJpeg("p1.jpg", i1, f1, "p1.jpg");
    pdf.drawImage("p1.jpg", 0, 0, 1000, 1500);
    pdf.addPage(210, 297);
    pdf.registerJpeg("p2.jpg", i2, f2, "p2.jpg");
    pdf.drawImage("p2.jpg", 10, 20, 30, 40);
    // The first image is drawn again on the second page without being registered again: both pages
    // must refer to the same /Im1.
    pdf.drawImage("p1.jpg", 0, 0, 210, 297);
    ASSERT_FALSE(pdf.writeToFile());
  }
  const std::time_t after = std::time(nullptr);
  close(f1);
  close(f2);

  const std::string pdf = readFile(out);
  ASSERT_EQ(pdf.rfind("%PDF-1.3\n", 0), 0u);
  EXPECT_EQ(object(pdf, 1), "<< /Type /Catalog /Pages 2 0 R >>\n");
  std::smatch m;
  const std::string tree = object(pdf, 2);
  ASSERT_TRUE(
      std::regex_match(tree, m,
                       std::regex(R"(<< /Type /Pages /Kids \[(\d+) 0 R (\d+) 0 R\] /Count 2 )"
                                  R"(/MediaBox \[0 0 595.28 841.89\] >>\n)")))
      << tree;
  // The page numbers are taken from the tree, in page order, rather than assumed.
  const int page1 = std::stoi(m[1]), page2 = std::stoi(m[2]);
  // Objects 1 to 4 are the catalog, tree, resources and information. Each image is numbered when
  // registered, and a page takes two objects, its content and itself, which puts the images at 5
  // and 8.
  EXPECT_EQ(object(pdf, 3),
            "<< /ProcSet [/PDF /Text /ImageB /ImageC /ImageI] /XObject << /Im1 5 0 R /Im2 8 0 R "
            ">> >>\n");

  const std::string info = object(pdf, 4);
  ASSERT_TRUE(std::regex_match(info, m,
                               std::regex(R"(<< /Producer \(vellix PDF writer [0-9.]+\) )"
                                          R"(/CreationDate \(D:(\d{14})\) >>\n)")))
      << info;
  char lo[16], hi[16];
  std::tm tm{};
  std::strftime(lo, sizeof lo, "%Y%m%d%H%M%S", localtime_r(&before, &tm));
  std::strftime(hi, sizeof hi, "%Y%m%d%H%M%S", localtime_r(&after, &tm));
  // Fourteen digits from year down to second sort as text in order of time, so plain string
  // comparison is enough. Taking the time before and after allows for a second that turns over
  // during the writing.
  EXPECT_GE(m[1].str(), std::string(lo));
  EXPECT_LE(m[1].str(), std::string(hi));

  // Each page has its own media box, also one of A4 size in millimetres: its
  // 595.2756 x 841.8898 pt differ from the tree's 595.28 x 841.89.
  const std::string p1 = object(pdf, page1), p2 = object(pdf, page2);
  EXPECT_NE(p1.find("/MediaBox [0 0 2834.65 4251.97]"), std::string::npos) << p1;
  EXPECT_NE(p2.find("/MediaBox [0 0 595.28 841.89]"), std::string::npos) << p2;
  EXPECT_NE(p2.find("/Resources 3 0 R"), std::string::npos) << p2;

  auto contentOf = [&](const std::string& page) {
    std::smatch c;
    if (!std::regex_search(page, c, std::regex(R"(/Contents (\d+) 0 R)"))) return std::string();
    const std::string obj = object(pdf, std::stoi(c[1]));
    EXPECT_NE(obj.find("/Filter /FlateDecode"), std::string::npos) << obj;
    return inflate(streamData(obj));
  };
  EXPECT_EQ(contentOf(p1), "q 2834.64567 0 0 4251.96850 0.00000 0.00000 cm /Im1 Do Q\n");
  // The caller measures from the top left, PDF from the bottom left. An image 40 mm high placed 20
  // mm down a 297 mm page has its lower edge at 297 - 20 - 40 = 237 mm, which is 671.81102 points.
  EXPECT_EQ(contentOf(p2),
            "q 85.03937 0 0 113.38583 28.34646 671.81102 cm /Im2 Do Q\n"
            "q 595.27559 0 0 841.88976 0.00000 0.00000 cm /Im1 Do Q\n");

  const std::string im1 = object(pdf, 5), im2 = object(pdf, 8);
  // The JPEG goes in byte for byte, which is why a scan that could not be decoded will do here.
  EXPECT_EQ(streamData(im1), big);
  EXPECT_EQ(streamData(im2), a4);
  EXPECT_NE(im1.find("/Width 1000 /Height 1500 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                     "/Filter /DCTDecode /Length " +
                     std::to_string(big.size())),
            std::string::npos);
  EXPECT_NE(im2.find("/ColorSpace /DeviceGray"), std::string::npos);

  const std::size_t objects = 11;  // 0 to 10
  EXPECT_NE(pdf.find("trailer\n<< /Size " + std::to_string(objects) +
                     " /Root 1 0 R /Info 4 0 R >>\nstartxref\n"),
            std::string::npos);
  // Looking up every number proves that each table entry points at its own object.
  for (std::size_t n = 1; n < objects; ++n) {
    EXPECT_NE(object(pdf, static_cast<int>(n)), "") << "object " << n;
  }
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
  // A successful write leaves the finished file and no temporary one beside it.
  EXPECT_EQ(names(), (std::vector<std::string>{"book.pdf", "p1.jpg", "p2.jpg"}));
}

// Millimetres to points, rounded to the two decimals of a media box, so that the table can compare
// text.
std::string points(double mm) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", mm * 72.0 / 25.4);
  return b;
}

// A millimetre a pixel within PDF 1.3's 3 to 14 400 units a side; past the upper limit the
// longer side is that limit, under the lower one the shorter side is raised to it, and
// the other side keeps the ratio.
TEST(PageSizeFor, ScalesOnlyPastTheLimits) {
  // Worked for 5081 by 100: 5081 mm would be 14402.83 units, so both sides shrink by 5080/5081 and
  // the height goes from 283.46 to 283.41. For 1 by 5000, raising the width to 3 units would make
  // the page 15000 high, so the height stops at 14400 and the width at 14400 / 5000 = 2.88.
  const struct {
    std::uint32_t w, h;
    const char* width;
    const char* height;
  } rows[] = {
      {1000, 1500, "2834.65", "4251.97"},
      {5079, 100, "14397.17", "283.46"},  // just under: left as it is
      {5080, 100, "14400.00", "283.46"},  // 200 inches: the limit itself
      {5081, 100, "14400.00", "283.41"},
      {4000, 6000, "9600.00", "14400.00"},
      {6000, 4000, "14400.00", "9600.00"},
      {6000, 6000, "14400.00", "14400.00"},
      {1, 65535, "0.22", "14400.00"},  // no page fits both limits: the longer one holds
      {1, 1, "3.00", "3.00"},
      {100, 1, "300.00", "3.00"},
      {2, 7, "5.67", "19.84"},         // 2 pixels are 5.67 units: left as it is
      {1, 5000, "2.88", "14400.00"},  // up as far as the longer side allows
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + " x " + std::to_string(r.h));
    const vellix::PageSize p = vellix::pageSizeFor(r.w, r.h);
    EXPECT_EQ(points(p.widthMm), r.width);
    EXPECT_EQ(points(p.heightMm), r.height);
    // The small allowance is for rounding in the conversion from millimetres back to points.
    EXPECT_LE(std::max(p.widthMm, p.heightMm) * 72.0 / 25.4, vellix::kMaxPageSidePt + 1e-9);
    EXPECT_NEAR(p.widthMm / p.heightMm, double(r.w) / r.h, 1e-12) << "the aspect ratio kept";
  }
}

// A scaled page: its box and the image's drawing scaled alike, the image itself as it is.
TEST_F(PdfWriterTest, ScaledPageKeepsItsImageAsItIs) {
  // At a millimetre a pixel the height would be 17007.87 units, past the limit of 14400, so the
  // page shrinks to 9600 by 14400.
  const std::string tall = jpegBytes(4000, 6000, 1);
  const std::string out = dir_ + "/book.pdf";
  vellix::ImageInfo info;
  const int fd = openImage("tall.jpg", tall, info);
  {
    vellix::PdfWriter pdf(out);
    const vellix::PageSize page = vellix::pageSizeFor(4000, 6000);
    pdf.addPage(page.widthMm, page.heightMm);
    pdf.registerJpeg("tall.jpg", info, fd, "tall.jpg");
    pdf.drawImage("tall.jpg", 0, 0, page.widthMm, page.heightMm);
    ASSERT_FALSE(pdf.writeToFile());
  }
  close(fd);
  const std::string pdf = readFile(out);
  EXPECT_EQ(streamData(object(pdf, 5)), tall);
  EXPECT_NE(object(pdf, 5).find("/Width 4000 /Height 6000 "), std::string::npos);
  const std::string page = object(pdf, 7);
  EXPECT_NE(page.find("/MediaBox [0 0 9600.00 14400.00]"), std::string::npos) << page;
  EXPECT_EQ(inflate(streamData(object(pdf, 6))),
            "q 9600.00000 0 0 14400.00000 0.00000 0.00000 cm /Im1 Do Q\n");
}

// A document without pages is still written: the writer adds one page, which takes its size from
// the tree's A4 box, and gives it a compressed stream of no bytes.
TEST_F(PdfWriterTest, EmptyDocumentHasOneBlankPageWithAContentStream) {
  const std::string out = dir_ + "/book.pdf";
  {
    vellix::PdfWriter pdf(out);
    ASSERT_FALSE(pdf.writeToFile());
  }
  const std::string pdf = readFile(out);
  std::smatch m;
  const std::string tree = object(pdf, 2);
  ASSERT_TRUE(std::regex_match(tree, m,
                               std::regex(R"(<< /Type /Pages /Kids \[(\d+) 0 R\] /Count 1 )"
                                          R"(/MediaBox \[0 0 595.28 841.89\] >>\n)")))
      << tree;
  const std::string page = object(pdf, std::stoi(m[1]));
  EXPECT_EQ(page.find("/MediaBox"), std::string::npos) << page;  // the tree's
  ASSERT_TRUE(std::regex_search(page, m, std::regex(R"(/Contents (\d+) 0 R)"))) << page;
  const std::string contents = object(pdf, std::stoi(m[1]));
  EXPECT_NE(contents.find("/Filter /FlateDecode"), std::string::npos) << contents;
  EXPECT_EQ(inflate(streamData(contents)), "");
}

TEST_F(PdfWriterTest, FirstErrorIsKeptAndNothingIsWritten) {
  const std::string out = dir_ + "/book.pdf";
  // An older book stands at the output path, so the test can tell a failed run from one that
  // replaced or removed it.
  writeFile(out, "older");
  vellix::ImageInfo good, unreadable;
  int f1 = openImage("a.jpg", jpegBytes(10, 10, 3), good);
  // Write-only: the header was read, but the content cannot be.
  int f2 = openImage("b.jpg", jpegBytes(20, 20, 3), unreadable, O_WRONLY);
  {
    vellix::PdfWriter pdf(out);
    pdf.addPage(10, 10);
    pdf.registerJpeg("a.jpg", good, f1, dir_ + "/a.jpg");
    pdf.drawImage("a.jpg", 0, 0, 10, 10);
    pdf.addPage(20, 20);
    pdf.registerJpeg("b.jpg", unreadable, f2, dir_ + "/b.jpg");
    // The content is read at registration, so the error is there before anything is asked to be
    // written.
    EXPECT_EQ(pdf.error().message(), "read " + dir_ + "/b.jpg: bad file descriptor");

    vellix::ImageInfo png = good;
    // An unsupported format would be refused with an error of its own. The message checked below
    // shows that later failures do not replace the first one.
    png.header.format = vellix::ImageFormat::Png;
    pdf.addPage(5, 5);
    pdf.registerJpeg("c.jpg", png, f1, dir_ + "/c.jpg");
    pdf.drawImage("c.jpg", 0, 0, 5, 5);  // not registered: would be an error of its own
    vellix::Error e = pdf.writeToFile();
    EXPECT_EQ(e.message(), "read " + dir_ + "/b.jpg: bad file descriptor");
  }
  close(f1);
  close(f2);
  EXPECT_EQ(readFile(out), "older");
  // The failed run leaves no temporary file either.
  EXPECT_EQ(names(), (std::vector<std::string>{"a.jpg", "b.jpg", "book.pdf"}));
}

// A writer destroyed without writeToFile must take its unfinished output with it.
TEST_F(PdfWriterTest, AbandonedDocumentLeavesNoFile) {
  vellix::ImageInfo info;
  int fd = openImage("a.jpg", jpegBytes(10, 10, 1), info);
  {
    vellix::PdfWriter pdf(dir_ + "/book.pdf");
    pdf.addPage(10, 10);
    pdf.registerJpeg("a.jpg", info, fd, "a.jpg");
  }
  close(fd);
  EXPECT_EQ(names(), std::vector<std::string>{"a.jpg"});
}

// The file-system error texts the binding reports are worded by this helper.
TEST(ErrnoText, LowerCasesTheReason) {
  EXPECT_EQ(vellix::errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(vellix::pathError("open", "/x/y", EACCES).message(), "open /x/y: permission denied");
  EXPECT_EQ(vellix::errnoText(EIO), "input/output error");
}

}  // namespace
