// ImgsToPdf: every readable image of a directory bound in the byte order of the file names,
// one page each, without the checks against what arrived. The binding's own tests use it
// to look at the PDF writer on plain files; a download binds with BindPages.
#include "imgstopdf.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/bytestream.h"
#include "base/pathjoin.h"
#include "base/syserror.h"
#include "image/imagehdr.h"
#include "pdf/pdfwriter.h"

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

}  // namespace vellix
