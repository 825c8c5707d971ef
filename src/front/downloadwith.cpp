#include "front/downloadwith.h"

#include "net/httpclient.h"
#include "site/librarysite.h"
#include "store/pagestore.h"

namespace vellix {

DownloadConfig defaultDownloadConfig() {
  DownloadConfig config;
  config.baseUrl = VELLIX_BASE_URL;
  config.resume = true;
  return config;
}

Error downloadBookWith(const DownloadConfig& config, const std::string& outDir,
                       const std::string& size, const std::string& id, const Logger& logger) {
  Progress noProgress;
  DownloadConfig run = config;
  if (!run.progress) run.progress = &noProgress;
  Progress& progress = *run.progress;
  // The client writes the pages where the driver places and binds them.
  PageStore& store = config.pageStore ? *config.pageStore : filePageStore();
  ClientOptions options = config.client;
  options.progress = &progress;
  options.pageStore = &store;
  // The user hears once that the site throttles the run; the display shows while it does.
  options.onThrottle = [&logger, &progress, warned = false](const std::string& line) mutable {
    if (warned) return;
    warned = true;
    progress.aboutToLog();
    logger.Warning.print(line);
  };
  HttpClient client(options);
  ClientSite site(client, config.baseUrl);
  return downloadBook(run, DownloadParts{client, site, store}, outDir, size, id, logger);
}

}  // namespace vellix
