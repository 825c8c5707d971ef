/*
 * Reads the site's pages for links and starts a book's download. getPageLinks collects page links
 * from the thumbnails page, and getSizeLink picks the link for one size from such a page; both
 * fetch through the caller's HttpClient and return the first error they meet. DownloadBook calls
 * neither here, but hands its arguments to downloadBookWith.
 */
#include "vellix/vellix.h"

#include <string>
#include <vector>

#include "curlcheck.h"
#include "download.h"
#include "fetcher.h"
#include "html.h"
#include "outdircheck.h"

namespace vellix {

namespace {

constexpr const char* kThumbnailSelector = "div.thumbnail-image > a";
constexpr const char* kDownloadSelector = "ul.download-page-list > li > a";

}  // namespace

const char* baseUrl() {
  return VELLIX_BASE_URL;
}

// The curl options are checked only once the output directory has passed, so an error there is the
// one returned.
Error checkBeforeDownload(const std::string& outDir, const std::string& id) {
  if (Error err = checkOutDir(outDir, pdfFileName(id))) return err;
  return checkCurlOptions();
}

Result<std::vector<std::string>> getPageLinks(HttpClient& client, const std::string& base,
                                              const std::string& id) {
  const std::string thumbnailsUrl = base + "/en/thumbs/" + id;
  Result<HtmlDocument> doc = fetchDocument(client, thumbnailsUrl);
  // Most often a mistyped ID: say which book the site does not know.
  if (doc.err && doc.err.message().starts_with("status code error: 404 ")) {
    return doc.err.wrap("book " + id + " not found");
  }
  if (doc.err) return doc.err;
  Result<HtmlDocument::Values> hrefs = doc.value.selectAttr(kThumbnailSelector, "href");
  if (hrefs.err) return hrefs.err;
  std::vector<std::string> pageUrls;
  for (auto& href : hrefs.value) {
    if (href) pageUrls.push_back(std::move(*href));
  }
  return pageUrls;
}

Result<std::string> getSizeLink(HttpClient& client, const std::string& pageUrl,
                                const std::string& size) {
  Result<HtmlDocument> doc = fetchDocument(client, pageUrl);
  if (doc.err) return doc.err;
  Result<HtmlDocument::Values> hrefs = doc.value.selectAttr(kDownloadSelector, "href");
  if (hrefs.err) return hrefs.err;
  // The slash makes the size a whole last part: for "large" a link ending in "/large" matches, one
  // ending in "/xlarge" does not. Without a match the result is an empty string, not an error.
  const std::string suffix = "/" + size;
  std::string downloadSizeUrl;
  // The last matching link wins, as the site lists the sizes in ascending order.
  for (auto& href : hrefs.value) {
    if (href && href->ends_with(suffix)) downloadSizeUrl = std::move(*href);
  }
  return downloadSizeUrl;
}

Error DownloadBook(const std::string& outDir, const std::string& size, const std::string& id,
                   const Logger& logger, Progress& progress, Writer& pagePaths) {
  DownloadConfig config = defaultDownloadConfig();
  // The configuration holds bare pointers, so both objects must outlive the call below.
  config.progress = &progress;
  config.pagePaths = &pagePaths;
  return downloadBookWith(config, outDir, size, id, logger);
}

}  // namespace vellix
