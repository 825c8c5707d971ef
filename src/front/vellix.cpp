/*
 * Thin entry points that hand their arguments to the checks, the site reader and the download
 * driver.
 */
#include "vellix/vellix.h"

#include <string>
#include <vector>

#include "driver/download.h"
#include "front/curlcheck.h"
#include "front/downloadwith.h"
#include "front/outdircheck.h"
#include "site/librarysite.h"

namespace vellix {

const char* baseUrl() {
  return VELLIX_BASE_URL;
}

Error checkBeforeDownload(const std::string& outDir, const std::string& id) {
  // The ID is expected in the form "a/b": for bbb/0003 the check looks at bbb_0003.pdf in outDir.
  // An unusable directory is reported before libcurl is tried.
  if (Error err = checkOutDir(outDir, pdfFileName(id))) return err;
  return checkCurlOptions();
}

Result<std::vector<std::string>> getPageLinks(HttpClient& client, const std::string& base,
                                              const std::string& id) {
  return readPageLinks(client, base, id);
}

Result<std::string> getSizeLink(HttpClient& client, const std::string& pageUrl,
                                const std::string& size) {
  return readSizeLink(client, pageUrl, size);
}

Error DownloadBook(const std::string& outDir, const std::string& size, const std::string& id,
                   const Logger& logger, Progress& progress, Writer& pagePaths) {
  DownloadConfig config = defaultDownloadConfig();
  // Only addresses are stored, so both objects must live until downloadBookWith returns.
  config.progress = &progress;
  config.pagePaths = &pagePaths;
  return downloadBookWith(config, outDir, size, id, logger);
}

}  // namespace vellix
