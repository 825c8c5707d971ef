#pragma once

#include <string>
#include <vector>

#include "vellix/error.h"
#include "vellix/logger.h"
#include "vellix/pdf.h"
#include "vellix/progress.h"

namespace vellix {

// A run's HTTPS client: the library makes it, and only names it here.
class HttpClient;

// The library site's scheme and host, fixed at build time.
const char* baseUrl();

// Tells before the first request whether a download of book `id` could not end well:
// its last steps could not make `outDir` or open the book's PDF in it (see
// checkOutDir), or the libcurl in use refuses an option the download relies on. So
// that an unusable output directory or libcurl costs no download.
Error checkBeforeDownload(const std::string& outDir, const std::string& id);

// Downloads the book `id` in the image size `size` and binds it into
// outDir/<id with "/" replaced by "_">.pdf. Progress lines go to logger.Info, the
// download's course to `progress`, whose display is finished before the call returns,
// and each bound page's path, a line each, to `pagePaths`.
Error DownloadBook(const std::string& outDir, const std::string& size, const std::string& id,
                   const Logger& logger, Progress& progress, Writer& pagePaths);

// The site's two pages as DownloadBook reads them, through the run's client.

// The page-view addresses linked from the book's thumbnails page (base +
// "/en/thumbs/" + id), in document order.
Result<std::vector<std::string>> getPageLinks(HttpClient& client, const std::string& base,
                                              const std::string& id);

// The last download address on the page view whose address ends in "/" + size; empty
// when the page offers none.
Result<std::string> getSizeLink(HttpClient& client, const std::string& pageUrl,
                                const std::string& size);

}  // namespace vellix
