#include "vellix/vellix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include "download.h"
#include "fetcher.h"
#include "html.h"
#include "imagehdr.h"
#include "pathjoin.h"
#include "syserror.h"

namespace vellix {

namespace {

constexpr const char* kThumbnailSelector = "div.thumbnail-image > a";
constexpr const char* kDownloadSelector = "ul.download-page-list > li > a";

// Names the page in a failure, so that a user knows which page of the book is missing.
Error pageError(std::size_t index, std::size_t count, const std::string& url,
                const std::string& cause) {
  return Error("page " + std::to_string(index + 1) + " of " + std::to_string(count) + " (" + url +
               "): " + cause);
}

// A body that arrived with status 200 but is no image (an error page, say) would be
// dropped from the book without a word by the assembly; catch it while the address
// that produced it is still known.
bool holdsImage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = readImageHeader(fd).has_value();
  ::close(fd);
  return ok;
}

}  // namespace

const char* baseUrl() {
  return VELLIX_BASE_URL;
}

DownloadConfig defaultDownloadConfig() {
  DownloadConfig config;
  config.baseUrl = VELLIX_BASE_URL;
  return config;
}

std::string pageFileName(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "%06zu.jpg", index);
  return name;
}

std::string pdfFileName(const std::string& id) {
  std::string name = id;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name + ".pdf";
}

Result<std::vector<std::string>> getPageLinks(HttpClient& client, const std::string& base,
                                              const std::string& id) {
  const std::string thumbnailsUrl = base + "/en/thumbs/" + id;
  Result<HtmlDocument> doc = fetchDocument(client, thumbnailsUrl);
  if (doc.err) return doc.err;
  std::vector<std::string> pageUrls;
  for (auto& href : doc.value.selectAttr(kThumbnailSelector, "href")) {
    if (href) pageUrls.push_back(std::move(*href));
  }
  return pageUrls;
}

Result<std::string> getSizeLink(HttpClient& client, const std::string& pageUrl,
                                const std::string& size) {
  Result<HtmlDocument> doc = fetchDocument(client, pageUrl);
  if (doc.err) return doc.err;
  const std::string suffix = "/" + size;
  std::string downloadSizeUrl;
  // The last matching link wins, as the site lists the sizes in ascending order.
  for (auto& href : doc.value.selectAttr(kDownloadSelector, "href")) {
    if (href && href->ends_with(suffix)) downloadSizeUrl = std::move(*href);
  }
  return downloadSizeUrl;
}

Result<std::string> makeWorkDir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = (tmp && *tmp) ? tmp : "/tmp";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  std::uniform_int_distribution<unsigned> digits(0, 999999999);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "vellix%09u", digits(rng));
    std::string dir = slashJoin({parent, name});
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return pathError("mkdirtemp", slashJoin({parent, "vellix*"}), errno);
  }
  return pathError("mkdirtemp", slashJoin({parent, "vellix*"}), EEXIST);
}

Error makeDirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  // Create the parents first, then this element.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error err = makeDirAll(path.substr(0, slash))) return err;
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    // Another process, or a trailing "/." element, may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, err);
  }
  return {};
}

Error downloadBookWith(const DownloadConfig& config, const std::string& outDir,
                       const std::string& size, const std::string& id, const Logger& logger) {
  Progress noProgress;
  Progress& progress = config.progress ? *config.progress : noProgress;
  // The display must be gone before the command writes its error line.
  struct FinishOnExit {
    Progress& p;
    ~FinishOnExit() { p.finish(); }
  } finishOnExit{progress};
  ClientOptions options = config.client;
  options.progress = &progress;
  HttpClient client(options);

  logger.Info.print("finding pages...");
  Result<std::vector<std::string>> links = getPageLinks(client, config.baseUrl, id);
  if (links.err) return links.err;
  const std::vector<std::string>& pageUrls = links.value;
  const std::size_t count = pageUrls.size();

  Result<std::string> dir = makeWorkDir();
  if (dir.err) return dir.err;

  logger.Info.print("downloading pages...");
  // From here to the end of the downloads no log line is written, so the display
  // has the terminal to itself.
  progress.pagesFound(count);
  WaitGroup wg;
  std::optional<Error> failure;
  for (std::size_t i = 0; i < count; ++i) {
    Result<std::string> link = getSizeLink(client, pageUrls[i], size);
    if (link.err) return link.err;
    progress.pageViewRead();
    if (link.value.empty()) {
      return pageError(i, count, pageUrls[i], "no \"" + size + "\" image on its page view");
    }
    const std::string fileName = pageFileName(i);
    const std::string fullPath = slashJoin({dir.value, fileName});
    const std::string downloadSizeUrl = link.value;
    wg.add(1);
    downloadToFile(client, fileName, dir.value, downloadSizeUrl, wg,
                   [&, i, fullPath, downloadSizeUrl](const Error& err) {
                     if (failure) return;
                     if (err) {
                       failure = pageError(i, count, downloadSizeUrl, err.message());
                     } else if (!holdsImage(fullPath)) {
                       failure = pageError(i, count, downloadSizeUrl, "not an image");
                     } else {
                       progress.imageDone();
                     }
                   });
    // A page that is lost already dooms the book: stop reading page views.
    if (failure) break;
  }

  // Waiting for the rest is pointless once a page is lost; the client's destructor
  // abandons what is still running.
  client.wait(wg, [&] { return failure.has_value(); });
  progress.finish();
  if (failure) return *failure;

  if (Error err = makeDirAll(outDir)) return err;
  const std::string pdfPath = slashJoin({outDir, pdfFileName(id)});
  logger.Info.print("Saving pdf to " + pdfPath + "...");
  return ImgsToPdf(dir.value, pdfPath);
}

Error DownloadBook(const std::string& outDir, const std::string& size, const std::string& id,
                   const Logger& logger, Progress& progress) {
  DownloadConfig config = defaultDownloadConfig();
  config.progress = &progress;
  return downloadBookWith(config, outDir, size, id, logger);
}


}  // namespace vellix
