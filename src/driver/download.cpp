#include "driver/download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/fileio.h"
#include "base/pathjoin.h"
#include "driver/pagedownloads.h"
#include "pdf/sameimages.h"
#include "store/journal.h"
#include "store/workdir.h"

namespace vellix {

namespace {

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

// The journal of a run that resumes (see openJournal); none for one that does not.
Result<std::unique_ptr<Journal>> resumeJournal(const DownloadConfig& config, const std::string& id,
                                               const std::string& size, const Logger& logger,
                                               Progress& progress) {
  if (!config.resume) return std::unique_ptr<Journal>();
  Result<std::unique_ptr<Journal>> opened = openJournal(config, id, size, logger);
  if (!opened.err && opened.value) progress.pagesKept(opened.value->pagesKept());
  return opened;
}

// Waits until every page that arrived is journaled, for a run to resume from.
void flushJournal(Journal* journal, const Logger& logger) {
  if (!journal) return;
  if (Error err = journal->flush()) {
    logger.Warning.print("resume journal not written: " + err.message());
  }
}

// A journal that holds no page yet is not left behind for a book that never got as
// far as its pages (a mistyped ID, say).
Error forgetIfEmpty(Journal* journal, Error err) {
  if (journal && journal->startedEmpty()) (void)journal->forget();
  return err;
}

// The page views' addresses, in page order.
Result<std::vector<std::string>> findPages(LibrarySite& site, const std::string& id) {
  Result<std::vector<std::string>> links = site.pageLinks(id);
  if (links.err) return links.err;
  // No book has no pages: a maintenance page or a page the parser finds no link in,
  // answered 200, must not replace a good PDF with a blank one.
  if (links.value.empty()) {
    return Error("no pages found on the thumbnails page " + site.thumbnailsUrl(id));
  }
  return links;
}

// Reads the page views one after another and starts each page's image as soon as its
// address is known, so that later page views are read while earlier images arrive.
Error startPages(LibrarySite& site, const std::vector<std::string>& pageUrls,
                 const std::string& size, PageDownloads& downloads, Progress& progress) {
  const std::size_t count = pageUrls.size();
  for (std::size_t i = 0; i < count; ++i) {
    Result<std::string> link = site.sizeLink(pageUrls[i], size);
    if (link.err) return pageError(i, count, pageUrls[i], link.err.message());
    progress.pageViewRead();
    if (link.value.empty()) {
      return pageError(i, count, pageUrls[i], "no \"" + size + "\" image on its page view");
    }
    downloads.start(i, link.value);
    // A page that is lost already dooms the book: stop reading page views.
    if (downloads.failure()) break;
  }
  return {};
}

// Binds the pages into outDir/pdfFileName(id), once every one has arrived.
Error bindBook(const DownloadConfig& config, const DownloadParts& parts,
               const std::vector<PageFile>& pages, const std::string& outDir, const std::string& id,
               const Logger& logger, Progress& progress) {
  // Each page came whole, but a site may serve one placeholder for scans it cannot serve:
  // the user hears which pages show it, and still gets the book as served.
  for (const std::string& line : sameImageLines(pages)) logger.Warning.print(line);

  if (Error err = makeDirAll(outDir)) return err;
  const std::string pdfPath = slashJoin({outDir, pdfFileName(id)});
  logger.Info.print("Saving pdf to " + pdfPath + "...");
  std::shared_ptr<Writer> noPaths = discardWriter();
  Writer& pagePaths = config.pagePaths ? *config.pagePaths : *noPaths;
  if (Error err = parts.bind(pages, pdfPath, pagePaths, parts.store)) return err;
  struct stat pdfStat {};
  progress.saved(pdfPath, ::stat(pdfPath.c_str(), &pdfStat) == 0
                              ? static_cast<std::uint64_t>(pdfStat.st_size)
                              : 0);
  return {};
}

// The book is done: nothing is left to resume. Every page is in the PDF byte for byte;
// at a book's size the pages would otherwise fill a temporary location that is often
// memory. A failed run keeps its directory, which the next run resumes from, until a run
// of the book writes its PDF: then the directories the journal named go too, as nothing
// will resume from them.
void tidyUp(const DownloadConfig& config, Journal* journal, const std::string& dir,
            const Logger& logger) {
  std::vector<std::string> workDirs =
      journal ? journal->earlierWorkDirs() : std::vector<std::string>{};
  if (journal) {
    if (Error err = journal->forget())
      logger.Warning.print("resume journal not removed: " + err.message());
  }
  if (config.keepWorkDirs) return;
  workDirs.push_back(dir);
  for (const std::string& work : workDirs) {
    struct stat st {};
    if (work != dir && ::lstat(work.c_str(), &st) != 0 && errno == ENOENT) continue;
    if (Error err = removeWorkDir(work))
      logger.Warning.print("working directory not removed: " + err.message());
  }
}

}  // namespace

std::string pdfFileName(const std::string& id) {
  std::string name = id;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name + ".pdf";
}

Error downloadBook(const DownloadConfig& config, const DownloadParts& parts,
                   const std::string& outDir, const std::string& size, const std::string& id,
                   const Logger& logger) {
  Progress noProgress;
  Progress& progress = config.progress ? *config.progress : noProgress;
  // The display must be gone before the command writes its error line.
  struct FinishOnExit {
    Progress& p;
    ~FinishOnExit() { p.finish(); }
  } finishOnExit{progress};
  // The images still running when the run gives up answer into this frame: they go
  // with it, after the journal has written its queue.
  struct AbandonOnExit {
    HttpClient& client;
    ~AbandonOnExit() { client.abandon(); }
  } abandonOnExit{parts.client};
  // Taken first, so that a run refused for it has fetched and created nothing.
  Result<std::unique_ptr<Journal>> opened = resumeJournal(config, id, size, logger, progress);
  if (opened.err) return opened.err;
  Journal* journal = opened.value.get();

  logger.Info.print("finding pages...");
  progress.findingPages();
  Result<std::vector<std::string>> pageUrls = findPages(parts.site, id);
  if (pageUrls.err) return forgetIfEmpty(journal, pageUrls.err);
  Result<std::string> dir = makeWorkDir();
  if (dir.err) return forgetIfEmpty(journal, dir.err);

  progress.aboutToLog();
  logger.Info.print("downloading pages...");
  // From here to the end of the downloads a log line is written only when a site
  // throttles the run, with the display cleared first.
  progress.pagesFound(pageUrls.value.size());
  PageDownloads downloads(parts.client, parts.store, dir.value, pageUrls.value.size(), journal,
                          progress);
  if (Error err = startPages(parts.site, pageUrls.value, size, downloads, progress)) return err;
  downloads.wait();
  progress.finish();
  flushJournal(journal, logger);

  Result<std::vector<PageFile>> pages = downloads.pages();
  if (pages.err) return pages.err;
  if (Error err = bindBook(config, parts, pages.value, outDir, id, logger, progress)) return err;
  tidyUp(config, journal, dir.value, logger);
  return {};
}

}  // namespace vellix
