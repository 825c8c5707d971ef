#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "image/imagehdr.h"
#include "image/jpegcheck.h"
#include "store/outputfile.h"
#include "store/pagestore.h"
#include "base/sha256.h"
#include "vellix/error.h"

struct z_stream_s;  // zlib's deflate state

namespace vellix {

// The page sides, in points, outside which PDF 1.3 lets a conforming reader refuse a page
// (the reference's implementation limits: 3 × 3 to 14 400 × 14 400 units, 200 inches).
constexpr double kMinPageSidePt = 3;
constexpr double kMaxPageSidePt = 14400;

struct PageSize {
  double widthMm = 0, heightMm = 0;
};

// The page of an image of these pixels: a millimetre a pixel, the image over the whole
// page; where a side would pass kMaxPageSidePt, the page is scaled down, its aspect ratio
// kept, so that its longer side is that limit (an image over 5080 pixels long); where a
// side would fall short of kMinPageSidePt (an image 1 pixel wide), it is scaled up as far
// as the longer side allows.
PageSize pageSizeFor(std::uint32_t widthPx, std::uint32_t heightPx);

// Writes a PDF 1.3 document of JPEG pages in one pass, straight into a new
// file (OutputFile), so memory stays flat however large the book is: every
// image is copied into the file as its page is handled and only object offsets
// and a few numbers per page are kept. The new file takes the output's place
// in writeToFile() only when nothing failed; otherwise it is dropped and an
// older output is left untouched.
//
// Sizes are in millimetres, positions from the page's top-left corner. The first
// document error (a page file that cannot be embedded) is kept; from then on
// addPage, registerJpeg and drawImage do nothing.
class PdfWriter {
 public:
  explicit PdfWriter(std::string output);
  ~PdfWriter();
  PdfWriter(const PdfWriter&) = delete;
  PdfWriter& operator=(const PdfWriter&) = delete;

  // Ends the current page, if any, and starts a new one of this size.
  void addPage(double widthMm, double heightMm);
  // Embeds the whole content of `fd` (from offset 0) unchanged as a DCT image
  // under `name`; `info` is the header already read from it and `path` names
  // the file in a read error.
  void registerJpeg(const std::string& name, const ImageInfo& info, int fd,
                    const std::string& path);
  // The same for a page file whose length and SHA-256 were taken as its bytes arrived:
  // the bytes copied must be those, else the document fails with "page file <path>
  // changed since its download"; and they must pass the arrival check (JpegCheck), else
  // it fails with "page file <path>: " and what the check says. Where `expected` holds the
  // PageChecksum taken in the arrival's pass, that is what the copy is checked against:
  // the bytes that match it are those that passed the arrival check.
  void registerJpeg(const std::string& name, const ImageInfo& info, int fd,
                    const std::string& path, const FileDigest& expected);
  // The same for a page file the page store opened (the binding's way in).
  void registerJpeg(const std::string& name, const ImageInfo& info, PageReader& page,
                    const std::string& path, const FileDigest& expected);
  void drawImage(const std::string& name, double xMm, double yMm, double widthMm, double heightMm);
  // Completes the document and puts it in place at the output path. Returns the
  // document's error if there is one, else the first file-system error.
  Error writeToFile();

  const Error& error() const { return docErr_; }

 private:
  struct Image {
    int resource;  // n in /Im<n>
    int object;
  };

  void fail(Error e);
  void failSink(Error e);
  int newObject();
  void beginObject(int obj);
  void endPage();
  // Writes the current page's content stream; its object number, 0 on failure.
  int writeContents();
  void writePageObject(int obj, double widthPt, double heightPt, int contents);
  struct ArrivalProof;
  bool copyImageData(PageReader& page, std::uint64_t size, const std::string& path,
                     ArrivalProof* proof);
  void embedJpeg(const std::string& name, const ImageInfo& info, PageReader& page,
                 const std::string& path, const FileDigest* expected);

  // Buffered output with offset tracking; errors land in sinkErr_.
  void put(std::string_view s);
  void putf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool flush();
  bool writeAll(const char* p, std::size_t n);

  std::string output_;
  OutputFile file_;
  int fd_ = -1;  // file_'s
  std::uint64_t offset_ = 0;
  [[maybe_unused]] std::uint64_t writtenBack_ = 0;  // writeback started up to here (Linux)
  std::vector<char> buf_;
  std::vector<char> copyBuf_;

  Error docErr_;
  Error sinkErr_;

  std::vector<std::uint64_t> offsets_;  // by object number; [0] unused
  std::vector<int> pages_;              // page object numbers in order
  std::vector<Image> images_;           // in registration order
  std::unordered_map<std::string, Image> byName_;

  bool pageOpen_ = false;
  double pageW_ = 0, pageH_ = 0;
  std::string content_;
  std::unique_ptr<z_stream_s> z_;  // set up at the first page
};

}  // namespace vellix
