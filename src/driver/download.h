#pragma once

#include <functional>
#include <string>
#include <vector>

#include "net/httpclient.h"
#include "pdf/bindpages.h"
#include "site/librarysite.h"
#include "store/pagestore.h"
#include "vellix/error.h"
#include "vellix/logger.h"
#include "vellix/pdf.h"
#include "vellix/progress.h"

namespace vellix {

// What a book download depends on besides its arguments. The command uses the
// built-in base URL; tests point it at a local site and shorten the time limits.
// `client` and `pageStore` set the parts that downloadBookWith makes; downloadBook is
// given its parts made.
struct DownloadConfig {
  std::string baseUrl;
  ClientOptions client;
  Progress* progress = nullptr;
  // Where the bound pages' paths go, a line each; nowhere when null.
  Writer* pagePaths = nullptr;
  // Keep a resume journal in the user's state directory and reuse what it names.
  bool resume = false;
  // Leave the working directories in place after the PDF is written (tests that look at
  // what a resumed run linked in).
  bool keepWorkDirs = false;
  // Where the page files are made, written and read back; null: the file system's.
  PageStore* pageStore = nullptr;
};

// Binds exactly `pages`, in their order, read from `store`, into `pdfPath`, each path a
// line to `pagePaths`: bindPages in a run.
using BindBook = std::function<Error(const std::vector<PageFile>& pages, const std::string& pdfPath,
                                     Writer& pagePaths, PageStore& store)>;

// What the driver works with: the run's client, on whose loop every image is fetched;
// the site, whose pages it reads; the page store, which the client writes the pages to
// and the driver puts earlier copies in and binds from; the binding. A run's are the real
// ones; a test's may play the site's answers and keep the pages in memory.
struct DownloadParts {
  HttpClient& client;
  LibrarySite& site;
  PageStore& store;
  BindBook bind = bindPages;
};

// The driver: finds the book's pages on the site, starts each page's image as soon as
// its page view is read (reusing what the resume journal vouches for), waits for them
// all and binds them into outDir/pdfFileName(id). Nothing of the run is left running
// in the client when it returns.
Error downloadBook(const DownloadConfig& config, const DownloadParts& parts,
                   const std::string& outDir, const std::string& size, const std::string& id,
                   const Logger& logger);

// The PDF's file name for a book: every "/" of the ID replaced by "_", plus ".pdf".
std::string pdfFileName(const std::string& id);

}  // namespace vellix
