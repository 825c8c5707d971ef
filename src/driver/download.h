#pragma once

#include <string>
#include <vector>

#include "net/fetcher.h"
#include "vellix/error.h"
#include "vellix/logger.h"
#include "vellix/progress.h"

namespace vellix {

// What a book download depends on besides its arguments. The command uses the
// built-in base URL; tests point it at a local site and shorten the time limits.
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

// The configuration of a normal run: the built-in base URL and default limits.
DownloadConfig defaultDownloadConfig();

// The driver: finds the pages, fetches them into a working directory (reusing what
// the resume journal vouches for) and binds them into outDir/pdfFileName(id).
Error downloadBookWith(const DownloadConfig& config, const std::string& outDir,
                       const std::string& size, const std::string& id, const Logger& logger);

// The site's two pages read on the way (in vellix.cpp, beside DownloadBook).

// The page-view addresses linked from the book's thumbnails page, in document order.
Result<std::vector<std::string>> getPageLinks(HttpClient& client, const std::string& base,
                                              const std::string& id);

// The last download address on the page view whose address ends in "/" + size; empty
// when the page offers none.
Result<std::string> getSizeLink(HttpClient& client, const std::string& pageUrl,
                                const std::string& size);

// The PDF's file name for a book: every "/" of the ID replaced by "_", plus ".pdf".
std::string pdfFileName(const std::string& id);

}  // namespace vellix
