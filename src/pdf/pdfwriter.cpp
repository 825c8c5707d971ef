#include "pdf/pdfwriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>

#include "base/checksum.h"
#include "base/fileio.h"
#include "base/platform.h"
#include "base/syserror.h"

namespace vellix {

namespace {

constexpr double kPtPerMm = 72.0 / 25.4;
// The default page size, A4, as the page tree's media box gives it.
constexpr double kA4Width = 595.28, kA4Height = 841.89;
constexpr const char* kA4 = "595.28 841.89";
constexpr int kCatalog = 1, kPages = 2, kResources = 3, kInfo = 4, kFirstFree = 5;
// The objects around the images are a few hundred bytes each: gathered into writes of
// 64 KiB, a few dozen pages' worth, so they cost a handful of write calls per book.
constexpr std::size_t kBufSize = 64 * 1024;
// Images are copied through this: large enough that a page of a few hundred KiB takes one
// or two reads and writes, small enough to stay in the CPU's cache between the two (a
// larger one measured no faster on ext4; bench/README.md, "Binding").
constexpr std::size_t kCopyBufSize = 256 * 1024;
// Writeback of the new file is started each time this much more was copied into it: per
// page, the calls took 3-5 % of a run's CPU in a profile, and a few megabytes at a
// time keep the final fsync as short.
[[maybe_unused]] constexpr std::uint64_t kWritebackStep = 8u << 20;  // Linux only

std::string num2(double pt) {
  char b[64];
  std::snprintf(b, sizeof b, "%.2f", pt);
  return b;
}

const char* colorSpaceName(JpegColorSpace cs) {
  switch (cs) {
    case JpegColorSpace::Gray:
      return "/DeviceGray";
    case JpegColorSpace::Cmyk:
      return "/DeviceCMYK /Decode [1 0 1 0 1 0 1 0]";
    case JpegColorSpace::Rgb:
      break;
  }
  return "/DeviceRGB";
}

}  // namespace

PageSize pageSizeFor(std::uint32_t widthPx, std::uint32_t heightPx) {
  const double longerPt = std::max(widthPx, heightPx) * kPtPerMm;
  const double shorterPt = std::min(widthPx, heightPx) * kPtPerMm;
  double scale = 1;
  if (longerPt > kMaxPageSidePt) {
    scale = kMaxPageSidePt / longerPt;
  } else if (shorterPt < kMinPageSidePt) {
    // Up only as far as the longer side allows: past a ratio of 4800 to 1 no page fits
    // both limits, and the longer one is what readers refuse.
    scale = std::min(kMinPageSidePt / shorterPt, kMaxPageSidePt / longerPt);
  }
  return {widthPx * scale, heightPx * scale};
}

PdfWriter::PdfWriter(std::string output) : output_(std::move(output)) {
  offsets_.assign(kFirstFree, 0);
  if (Error e = file_.open(output_)) {
    failSink(std::move(e));
    return;
  }
  fd_ = file_.fd();
  buf_.reserve(kBufSize);
  // The binary comment marks the file as binary for transfer programs.
  put("%PDF-1.3\n%\xE2\xE3\xCF\xD3\n");
  beginObject(kCatalog);
  putf("<< /Type /Catalog /Pages %d 0 R >>\nendobj\n", kPages);
}

PdfWriter::~PdfWriter() {
  if (z_) deflateEnd(z_.get());
}

void PdfWriter::fail(Error e) {
  if (!docErr_) docErr_ = std::move(e);
}

void PdfWriter::failSink(Error e) {
  if (!sinkErr_) sinkErr_ = std::move(e);
}

bool PdfWriter::writeAll(const char* p, std::size_t n) {
  if (int e = vellix::writeAll(fd_, p, n)) {
    failSink(pathError("write", output_, e));
    return false;
  }
  return true;
}

bool PdfWriter::flush() {
  if (sinkErr_) return false;
  bool ok = writeAll(buf_.data(), buf_.size());
  buf_.clear();
  return ok;
}

void PdfWriter::put(std::string_view s) {
  if (sinkErr_) return;
  offset_ += s.size();
  if (buf_.size() + s.size() > kBufSize) {
    if (!flush()) return;
    if (s.size() > kBufSize) {
      writeAll(s.data(), s.size());
      return;
    }
  }
  buf_.insert(buf_.end(), s.begin(), s.end());
}

void PdfWriter::putf(const char* fmt, ...) {
  char b[512];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof b) {
    put(std::string_view(b, static_cast<std::size_t>(n)));
    return;
  }
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  va_start(ap, fmt);
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.pop_back();
  put(big);
}

int PdfWriter::newObject() {
  offsets_.push_back(0);
  return static_cast<int>(offsets_.size() - 1);
}

void PdfWriter::beginObject(int obj) {
  offsets_[static_cast<std::size_t>(obj)] = offset_;
  putf("%d 0 obj\n", obj);
}

void PdfWriter::addPage(double widthMm, double heightMm) {
  if (docErr_) return;
  endPage();
  pageOpen_ = true;
  pageW_ = widthMm;
  pageH_ = heightMm;
  content_.clear();
}

// Checked as the bytes go by, so each page file is read once: a page damaged or replaced
// in the working directory since it arrived is never bound, and neither is one that is no
// whole JPEG, wherever it came from. Where the arrival's checksum is known, matching it
// proves both at a fraction of the cost: those bytes passed the structure check as they
// arrived, and the SHA-256 need not be taken a second time.
struct PdfWriter::ArrivalProof {
  explicit ArrivalProof(const FileDigest& e) : expected(e) {
    if (!expected.checksum) {
      digest.emplace();
      check.emplace();
    }
  }
  void feed(const char* p, std::size_t n) {
    if (!digest) return sum.update(p, n);
    digest->update(p, n);
    check->feed(reinterpret_cast<const std::uint8_t*>(p), n);
  }
  Error verdict(const std::string& path) {
    const Error changed("page file " + path + " changed since its download");
    if (!digest) return sum.value() == *expected.checksum ? Error() : changed;
    if (digest->hexDigest() != expected.sha256) return changed;
    if (std::string problem = check->problem(); !problem.empty()) {
      return Error(problem).wrap("page file " + path);
    }
    return {};
  }

  const FileDigest& expected;
  PageChecksum sum;
  std::optional<Sha256> digest;
  std::optional<JpegCheck> check;
};

void PdfWriter::registerJpeg(const std::string& name, const ImageInfo& info, int fd,
                             const std::string& path) {
  DescriptorReader page(fd, path);
  embedJpeg(name, info, page, path, nullptr);
}

void PdfWriter::registerJpeg(const std::string& name, const ImageInfo& info, int fd,
                             const std::string& path, const FileDigest& expected) {
  DescriptorReader page(fd, path);
  embedJpeg(name, info, page, path, &expected);
}

void PdfWriter::registerJpeg(const std::string& name, const ImageInfo& info, PageReader& page,
                             const std::string& path, const FileDigest& expected) {
  embedJpeg(name, info, page, path, &expected);
}

void PdfWriter::embedJpeg(const std::string& name, const ImageInfo& info, PageReader& page,
                          const std::string& path, const FileDigest* expected) {
  if (docErr_) return;
  if (info.header.format != ImageFormat::Jpeg) return fail(Error(kMissingSoi));
  Result<JpegColorSpace> cs = jpegColorSpace(info.jpeg);
  if (cs.err) return fail(cs.err);

  Result<std::uint64_t> length = page.size();
  if (length.err) return fail(length.err);
  const std::uint64_t size = length.value;
  const Error changed("page file " + path + " changed since its download");
  if (expected && size != expected->length) return fail(changed);

  Image img{static_cast<int>(images_.size()) + 1, newObject()};
  if (!sinkErr_) {
    beginObject(img.object);
    putf(
        "<< /Type /XObject /Subtype /Image /Width %u /Height %u /ColorSpace %s "
        "/BitsPerComponent 8 /Filter /DCTDecode /Length %llu >>\nstream\n",
        info.header.width, info.header.height, colorSpaceName(cs.value),
        static_cast<unsigned long long>(size));
    std::optional<ArrivalProof> proof;
    if (expected) proof.emplace(*expected);
    copyImageData(page, size, path, proof ? &*proof : nullptr);
    if (docErr_) return;
    if (proof) {
      if (Error err = proof->verdict(path)) return fail(err);
    }
    put("\nendstream\nendobj\n");
  }
  images_.push_back(img);
  byName_[name] = img;
}

// Copies bytes [0, size) of `fd` into the output through a fixed buffer. (An
// in-kernel copy measured no faster on ext4 and is not portable.) A failure on
// the reading side is a document error, one on the writing side a file-system
// error.
bool PdfWriter::copyImageData(PageReader& page, std::uint64_t size, const std::string& path,
                              ArrivalProof* proof) {
  if (!flush()) return false;
  if (copyBuf_.empty()) copyBuf_.resize(kCopyBufSize);
  const CopyEnd end = page.copyFromStart(size, copyBuf_, [&](const char* p, std::size_t n) {
    if (proof) proof->feed(p, n);
    return vellix::writeAll(fd_, p, n);
  });
  if (end.side == CopyEnd::Side::Write) {
    failSink(pathError("write", output_, end.errnum));
    return false;
  }
  if (end) {
    fail(end.errnum ? pathError("read", path, end.errnum)
                    : Error("read " + path + ": unexpected EOF"));
    return false;
  }
  offset_ += size;
#if VELLIX_LINUX
  // Start writing the images back now, so that the final fsync has little left
  // to wait for; without this, the fsync of a large book costs as much again.
  // Elsewhere the final sync does all of it.
  if (offset_ - writtenBack_ >= kWritebackStep) {
    ::sync_file_range(fd_, static_cast<off_t>(writtenBack_),
                      static_cast<off_t>(offset_ - writtenBack_), SYNC_FILE_RANGE_WRITE);
    writtenBack_ = offset_;
  }
#endif
  return true;
}

void PdfWriter::drawImage(const std::string& name, double xMm, double yMm, double widthMm,
                          double heightMm) {
  if (docErr_) return;
  if (!pageOpen_) return fail(Error("pdf: no page to draw on"));
  auto it = byName_.find(name);
  if (it == byName_.end()) return fail(Error("pdf: image " + name + " is not registered"));
  // PDF user space starts at the bottom-left corner.
  char b[256];
  std::snprintf(b, sizeof b, "q %.5f 0 0 %.5f %.5f %.5f cm /Im%d Do Q\n", widthMm * kPtPerMm,
                heightMm * kPtPerMm, xMm * kPtPerMm, (pageH_ - yMm - heightMm) * kPtPerMm,
                it->second.resource);
  content_ += b;
}

void PdfWriter::endPage() {
  if (!pageOpen_) return;
  pageOpen_ = false;
  if (sinkErr_ || docErr_) return;
  if (int contents = writeContents()) {
    writePageObject(newObject(), pageW_ * kPtPerMm, pageH_ * kPtPerMm, contents);
  }
}

int PdfWriter::writeContents() {
  // One deflate state for the whole document: setting one up per page costs
  // more than compressing the page's few bytes.
  if (!z_) {
    auto fresh = std::make_unique<z_stream>();
    if (deflateInit(fresh.get(), 1) != Z_OK) {
      fail(Error("pdf: cannot set up compression"));
      return 0;
    }
    z_ = std::move(fresh);
  } else {
    deflateReset(z_.get());
  }
  std::string z(deflateBound(z_.get(), static_cast<uLong>(content_.size())), '\0');
  z_->next_in = reinterpret_cast<Bytef*>(content_.data());
  z_->avail_in = static_cast<uInt>(content_.size());
  z_->next_out = reinterpret_cast<Bytef*>(z.data());
  z_->avail_out = static_cast<uInt>(z.size());
  if (deflate(z_.get(), Z_FINISH) != Z_STREAM_END) {
    fail(Error("pdf: compressing page content failed"));
    return 0;
  }
  const uLong clen = z_->total_out;
  z.resize(clen);
  const int contents = newObject();
  beginObject(contents);
  putf("<< /Length %lu /Filter /FlateDecode >>\nstream\n", static_cast<unsigned long>(clen));
  put(z);
  put("\nendstream\nendobj\n");
  return contents;
}

void PdfWriter::writePageObject(int obj, double widthPt, double heightPt, int contents) {
  beginObject(obj);
  putf("<< /Type /Page /Parent %d 0 R /Resources %d 0 R", kPages, kResources);
  // Compared as numbers: a page that only rounds to the default still differs
  // from it and carries its own box.
  if (widthPt != kA4Width || heightPt != kA4Height) {
    putf(" /MediaBox [0 0 %s %s]", num2(widthPt).c_str(), num2(heightPt).c_str());
  }
  putf(" /Contents %d 0 R >>\nendobj\n", contents);
  pages_.push_back(obj);
}

Error PdfWriter::writeToFile() {
  endPage();
  if (pages_.empty() && !docErr_ && !sinkErr_) {
    // An empty book gets one blank page of the default size, which takes the
    // page tree's box; its content stream is empty.
    content_.clear();
    if (int contents = writeContents()) {
      writePageObject(newObject(), kA4Width, kA4Height, contents);
    }
  }
  if (docErr_ || sinkErr_) {
    file_.discard();
    return docErr_ ? docErr_ : sinkErr_;
  }

  beginObject(kPages);
  put("<< /Type /Pages /Kids [");
  for (std::size_t i = 0; i < pages_.size(); ++i) putf(i ? " %d 0 R" : "%d 0 R", pages_[i]);
  putf("] /Count %zu /MediaBox [0 0 %s] >>\nendobj\n", pages_.size(), kA4);

  beginObject(kResources);
  put("<< /ProcSet [/PDF /Text /ImageB /ImageC /ImageI]");
  if (!images_.empty()) {
    put(" /XObject <<");
    for (const Image& img : images_) putf(" /Im%d %d 0 R", img.resource, img.object);
    put(" >>");
  }
  put(" >>\nendobj\n");

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y%m%d%H%M%S", &tm);
  beginObject(kInfo);
  putf("<< /Producer (vellix PDF writer 1.0) /CreationDate (D:%s) >>\nendobj\n", date);

  const std::uint64_t xref = offset_;
  putf("xref\n0 %zu\n0000000000 65535 f \n", offsets_.size());
  for (std::size_t i = 1; i < offsets_.size(); ++i) {
    putf("%010llu 00000 n \n", static_cast<unsigned long long>(offsets_[i]));
  }
  putf("trailer\n<< /Size %zu /Root %d 0 R /Info %d 0 R >>\nstartxref\n%llu\n%%%%EOF\n",
       offsets_.size(), kCatalog, kInfo, static_cast<unsigned long long>(xref));

  if (flush()) failSink(file_.commit());
  fd_ = -1;
  if (sinkErr_) {
    file_.discard();
    return sinkErr_;
  }
  return {};
}

}  // namespace vellix
