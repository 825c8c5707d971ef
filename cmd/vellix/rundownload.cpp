#include "rundownload.h"

#include "vellix/vellix.h"

// The shipped command: the built-in base URL and the default limits, nothing read from
// the environment.
vellix::Error runDownload(const std::string& outDir, const std::string& size, const std::string& id,
                          const vellix::Logger& logger, vellix::Progress& progress,
                          vellix::Writer& pagePaths) {
  return vellix::DownloadBook(outDir, size, id, logger, progress, pagePaths);
}
