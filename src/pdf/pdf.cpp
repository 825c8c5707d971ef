#include "vellix/pdf.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "image/imagehdr.h"
#include "pdf/bindpages.h"
#include "store/pagearrival.h"
#include "base/pathjoin.h"
#include "pdf/pdfwriter.h"
#include "base/syserror.h"
#include "vellix/logger.h"

namespace vellix {

namespace {

// All entries but "." and "..", hidden ones included, in plain byte order of
// their names (std::string compares chars as unsigned bytes).
Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {{}, pathError("open", dir, errno)};
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err) return {{}, pathError("readdirent", dir, err)};
  std::sort(names.begin(), names.end());
  return {std::move(names), {}};
}

// Why a page file whose image header cannot be read is not bound: it changed since it
// arrived, or its bytes say what is wrong with them, as the arrival check words it.
Error unreadableHeader(const PageFile& page, PageReader& file) {
  Result<PageFileCheck> c = checkPage(file, page.path);
  if (c.err) return c.err;
  if (c.value.digest.length != page.length || c.value.digest.sha256 != page.sha256) {
    return Error("page file " + page.path + " changed since its download");
  }
  const std::string why =
      c.value.problem.empty() ? "its image header cannot be read" : c.value.problem;
  return Error(why).wrap("page file " + page.path);
}

}  // namespace

Error ImgsToPdf(const std::string& dir, const std::string& output, Writer& paths) {
  Result<std::vector<std::string>> files = listDir(dir);
  if (files.err) return files.err;

  // One write per line, nothing buffered: the path shows as soon as the file is opened.
  PdfWriter pdf(output);
  for (const std::string& name : files.value) {
    const std::string path = slashJoin({dir, name});
    // O_NONBLOCK: a stray FIFO is skipped as unreadable instead of hanging the run.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return pathError("open", path, errno);
    paths.write(path + "\n");

    FdSource src(fd);
    ByteStream in(src);
    std::optional<ImageInfo> info = readImageInfo(in);
    if (info) {
      const PageSize page = pageSizeFor(info->header.width, info->header.height);
      pdf.addPage(page.widthMm, page.heightMm);
      pdf.registerJpeg(name, *info, fd, path);
      pdf.drawImage(name, 0, 0, page.widthMm, page.heightMm);
    }
    ::close(fd);
  }
  return pdf.writeToFile();
}

Error BindPages(const std::vector<PageFile>& pages, const std::string& output, Writer& paths) {
  return bindPages(pages, output, paths, filePageStore());
}

Error bindPages(const std::vector<PageFile>& pages, const std::string& output, Writer& paths,
                PageStore& store) {
  PdfWriter pdf(output);
  for (const PageFile& page : pages) {
    Result<std::unique_ptr<PageReader>> opened = store.openForRead(page.path);
    if (opened.err) return opened.err.wrap(page.label);
    PageReader& file = *opened.value;
    paths.write(page.path + "\n");
    ByteStream in(file);
    std::optional<ImageInfo> info = readImageInfo(in);
    if (!info) return unreadableHeader(page, file).wrap(page.label);
    const PageSize size = pageSizeFor(info->header.width, info->header.height);
    pdf.addPage(size.widthMm, size.heightMm);
    pdf.registerJpeg(page.path, *info, file, page.path, FileDigest{page.length, page.sha256, page.checksum});
    pdf.drawImage(page.path, 0, 0, size.widthMm, size.heightMm);
    if (pdf.error()) return pdf.error().wrap(page.label);
  }
  return pdf.writeToFile();
}

}  // namespace vellix
