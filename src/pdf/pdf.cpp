#include "vellix/pdf.h"

#include <optional>
#include <string>
#include <vector>

#include "image/imagehdr.h"
#include "pdf/bindpages.h"
#include "store/pagearrival.h"
#include "pdf/pdfwriter.h"
#include "vellix/logger.h"

namespace vellix {

namespace {

// Why a page file whose image header cannot be read is not bound: it changed since it
// arrived, or its bytes say what is wrong with them, as the arrival check words it.
// On the file system the page is read again by its name, refusing a symbolic link, as a
// resumed page is: one put in its place since it arrived is named as such.
Error unreadableHeader(const PageFile& page, PageReader& file, PageStore& store) {
  Result<PageFileCheck> c =
      &store == &filePageStore() ? checkPageFile(page.path) : checkPage(file, page.path);
  if (c.err) return c.err;
  if (c.value.digest.length != page.length || c.value.digest.sha256 != page.sha256) {
    return Error("page file " + page.path + " changed since its download");
  }
  const std::string why =
      c.value.problem.empty() ? "its image header cannot be read" : c.value.problem;
  return Error(why).wrap("page file " + page.path);
}

}  // namespace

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
    if (!info) return unreadableHeader(page, file, store).wrap(page.label);
    const PageSize size = pageSizeFor(info->header.width, info->header.height);
    pdf.addPage(size.widthMm, size.heightMm);
    pdf.registerJpeg(page.path, *info, file, page.path, FileDigest{page.length, page.sha256, page.checksum});
    pdf.drawImage(page.path, 0, 0, size.widthMm, size.heightMm);
    if (pdf.error()) return pdf.error().wrap(page.label);
  }
  return pdf.writeToFile();
}

}  // namespace vellix
