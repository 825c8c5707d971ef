#include "driver/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>

#include "base/fileio.h"
#include "store/journal.h"
#include "base/pathjoin.h"
#include "pdf/sameimages.h"
#include "base/syserror.h"
#include "pdf/bindpages.h"
#include "store/pagestore.h"
#include "store/workdir.h"

namespace vellix {

namespace {

// Names the page in a failure, so that a user knows which page of the book is missing.
Error pageError(std::size_t index, std::size_t count, const std::string& url,
                const std::string& cause) {
  return Error("page " + std::to_string(index + 1) + " of " + std::to_string(count) + " (" + url +
               "): " + cause);
}

// The journal of this book, or nothing when it cannot be used (says why on Warning).
// Fails when another run holds it: two runs of one book would only fetch it twice.
Result<std::unique_ptr<Journal>> openJournal(const DownloadConfig& config, const std::string& id,
                                             const std::string& size, const Logger& logger) {
  Result<std::string> dir = journalDirectory();
  if (dir.err) {
    logger.Warning.print("resume journal not used: " + dir.err.message());
    return std::unique_ptr<Journal>();
  }
  JournalFile file = JournalFile::open(dir.value, BookKey{config.baseUrl, id, size},
                                       JournalTrust{::geteuid(), tempLocation()});
  if (file.heldElsewhere()) {
    return Error("book " + id + " (size " + size +
                 ") is being downloaded by another run: it holds the resume journal " +
                 file.path());
  }
  if (!file.warning().empty()) logger.Warning.print(file.warning());
  if (!file.usable()) return std::unique_ptr<Journal>();
  return std::make_unique<Journal>(std::move(file), ::geteuid());
}

// Where the run's page files live: the configuration's store, else the file system's.
PageStore& pageStoreOf(const DownloadConfig& config) {
  return config.pageStore ? *config.pageStore : filePageStore();
}

// The request header that asks the site whether the earlier copy is still current.
// Only a strong ETag vouches for the same bytes.
Conditional conditionalFor(const JournalEntry& earlier) {
  Conditional c;
  if (isStrongEtag(earlier.etag)) {
    c.ifNoneMatch = earlier.etag;
  } else {
    c.ifModifiedSince = earlier.lastModified;
  }
  return c;
}

}  // namespace

DownloadConfig defaultDownloadConfig() {
  DownloadConfig config;
  config.baseUrl = VELLIX_BASE_URL;
  config.resume = true;
  return config;
}

std::string pdfFileName(const std::string& id) {
  std::string name = id;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name + ".pdf";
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
  PageStore& store = pageStoreOf(config);
  options.pageStore = &store;
  // The user hears once that the site throttles the run; the display shows while it does.
  options.onThrottle = [&logger, &progress, warned = false](const std::string& line) mutable {
    if (warned) return;
    warned = true;
    progress.aboutToLog();
    logger.Warning.print(line);
  };
  HttpClient client(options);
  // Declared after the client, so it is gone (its queue written) before the client
  // abandons what is still running. Taken first, so that a run refused for it has
  // fetched and created nothing.
  std::unique_ptr<Journal> journal;
  if (config.resume) {
    Result<std::unique_ptr<Journal>> opened = openJournal(config, id, size, logger);
    if (opened.err) return opened.err;
    journal = std::move(opened.value);
    if (journal) progress.pagesKept(journal->pagesKept());
  }

  logger.Info.print("finding pages...");
  progress.findingPages();
  Result<std::vector<std::string>> links = getPageLinks(client, config.baseUrl, id);
  // A journal that holds no page yet is not left behind for a book that never got as
  // far as its pages (a mistyped ID, say).
  auto failEarly = [&journal](const Error& err) {
    if (journal && journal->startedEmpty()) (void)journal->forget();
    return err;
  };
  if (links.err) return failEarly(links.err);
  const std::vector<std::string>& pageUrls = links.value;
  const std::size_t count = pageUrls.size();
  // No book has no pages: a maintenance page or a page the parser finds no link in,
  // answered 200, must not replace a good PDF with a blank one.
  if (count == 0) {
    return failEarly(
        Error("no pages found on the thumbnails page " + config.baseUrl + "/en/thumbs/" + id));
  }

  Result<std::string> dir = makeWorkDir();
  if (dir.err) return failEarly(dir.err);

  progress.aboutToLog();
  logger.Info.print("downloading pages...");
  // From here to the end of the downloads a log line is written only when a site
  // throttles the run, with the display cleared first.
  progress.pagesFound(count);
  WaitGroup wg;
  std::optional<Error> failure;
  // Every page as it arrived, by index: exactly these are bound.
  std::vector<PageFile> pages(count);
  auto pageLabel = [count](std::size_t i) {
    return "page " + std::to_string(i + 1) + " of " + std::to_string(count);
  };
  // Starts the download of page i. A page an earlier run fetched is asked for only if
  // it changed since; when the site says it did not, the earlier copy becomes the page.
  std::function<void(std::size_t, const std::string&, const std::optional<JournalEntry>&)>
      startPage = [&](std::size_t i, const std::string& downloadSizeUrl,
                      const std::optional<JournalEntry>& earlier) {
        const std::string fileName = pageFileName(i);
        const std::string fullPath = slashJoin({dir.value, fileName});
        wg.add(1);
        downloadToFile(
            client, fileName, dir.value, downloadSizeUrl, wg,
            earlier ? conditionalFor(*earlier) : Conditional{},
            [&, i, fullPath, downloadSizeUrl, earlier](const Error& err, const DownloadInfo& info) {
              if (failure) return;
              if (err) {
                failure = pageError(i, count, downloadSizeUrl, err.message());
                return;
              }
              if (info.notModified && store.placeEarlier(earlier->path, fullPath)) {
                // The earlier copy is gone since it was checked: fetch the page afresh.
                startPage(i, downloadSizeUrl, std::nullopt);
                return;
              }
              if (info.notModified) progress.imageReused();
              progress.imageDone();
              PageFile& page = pages[i];
              page.path = fullPath;
              page.label = pageLabel(i);
              page.length = info.notModified ? earlier->length : info.length;
              page.sha256 = info.notModified ? earlier->sha256 : info.sha256;
              page.checksum = info.checksum;
              if (!journal) return;
              JournalEntry entry{i,           downloadSizeUrl, fullPath,         page.length,
                                 page.sha256, info.etag,       info.lastModified};
              if (info.notModified) {
                if (entry.etag.empty()) entry.etag = earlier->etag;
                if (entry.lastModified.empty()) entry.lastModified = earlier->lastModified;
              }
              journal->record(std::move(entry));
              progress.pagesKept(journal->pagesKept());
            });
      };
  for (std::size_t i = 0; i < count; ++i) {
    Result<std::string> link = getSizeLink(client, pageUrls[i], size);
    if (link.err) return pageError(i, count, pageUrls[i], link.err.message());
    progress.pageViewRead();
    if (link.value.empty()) {
      return pageError(i, count, pageUrls[i], "no \"" + size + "\" image on its page view");
    }
    startPage(i, link.value, journal ? journal->reusable(i, link.value) : std::nullopt);
    // A page that is lost already dooms the book: stop reading page views.
    if (failure) break;
  }

  // Waiting for the rest is pointless once a page is lost; the client's destructor
  // abandons what is still running.
  client.wait(wg, [&] { return failure.has_value(); });
  progress.finish();
  if (journal) {
    if (Error err = journal->flush())
      logger.Warning.print("resume journal not written: " + err.message());
  }
  if (failure) return *failure;
  for (std::size_t i = 0; i < count; ++i) {
    // Every page ended with its outcome; one that did not is a fault of this program.
    if (pages[i].path.empty()) return Error(pageLabel(i) + ": the download never ended");
  }
  // Each page came whole, but a site may serve one placeholder for scans it cannot serve:
  // the user hears which pages show it, and still gets the book as served.
  for (const std::string& line : sameImageLines(pages)) logger.Warning.print(line);

  if (Error err = makeDirAll(outDir)) return err;
  const std::string pdfPath = slashJoin({outDir, pdfFileName(id)});
  logger.Info.print("Saving pdf to " + pdfPath + "...");
  std::shared_ptr<Writer> noPaths = discardWriter();
  Writer& pagePaths = config.pagePaths ? *config.pagePaths : *noPaths;
  if (Error err = bindPages(pages, pdfPath, pagePaths, store)) return err;
  struct stat pdfStat {};
  progress.saved(pdfPath, ::stat(pdfPath.c_str(), &pdfStat) == 0
                              ? static_cast<std::uint64_t>(pdfStat.st_size)
                              : 0);
  // The book is done: nothing is left to resume.
  std::vector<std::string> workDirs =
      journal ? journal->earlierWorkDirs() : std::vector<std::string>{};
  if (journal) {
    if (Error err = journal->forget())
      logger.Warning.print("resume journal not removed: " + err.message());
  }
  // Every page is in the PDF byte for byte; at a book's size the pages would otherwise
  // fill a temporary location that is often memory. A failed run keeps its directory,
  // which the next run resumes from, until a run of the book writes its PDF: then the
  // directories the journal named go too, as nothing will resume from them.
  workDirs.push_back(dir.value);
  if (config.keepWorkDirs) workDirs.clear();
  for (const std::string& work : workDirs) {
    struct stat st {};
    if (work != dir.value && ::lstat(work.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (Error err = removeWorkDir(work))
      logger.Warning.print("working directory not removed: " + err.message());
  }
  return {};
}

}  // namespace vellix
