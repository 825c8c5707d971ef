/*
 * Fetches a book's page images through the shared client and puts each result in the slot of its
 * page index, so the order of arrival does not matter. start() turns a page into an Ask for
 * fetch(); the client's loop, run by wait(), later calls ended(), which records the first loss,
 * asks again without a condition, or passes on to arrived(). Call pages() after wait(), since it
 * reports a slot still empty as an error.
 */
#include "driver/pagedownloads.h"

#include <utility>

#include "base/pathjoin.h"
#include "store/workdir.h"

namespace vellix {

namespace {

// The request header that asks the site whether the earlier copy is still current.
// Only a strong ETag vouches for the same bytes.
Conditional conditionalFor(const JournalEntry& earlier) {
  Conditional c;
  if (isStrongEtag(earlier.etag)) {
    c.ifNoneMatch = earlier.etag;
  } else {
    // With no Last-Modified kept either, both fields stay empty and the request is an ordinary
    // GET.
    c.ifModifiedSince = earlier.lastModified;
  }
  return c;
}

}  // namespace

std::string pageLabel(std::size_t index, std::size_t count) {
  return "page " + std::to_string(index + 1) + " of " + std::to_string(count);
}

Error pageError(std::size_t index, std::size_t count, const std::string& url,
                const std::string& cause) {
  return Error(pageLabel(index, count) + " (" + url + "): " + cause);
}

PageDownloads::PageDownloads(HttpClient& client, PageStore& store, std::string dir,
                             std::size_t count, Journal* journal, Progress& progress)
    : client_(client),
      store_(store),
      dir_(std::move(dir)),
      count_(count),
      journal_(journal),
      progress_(progress),
      pages_(count) {}

void PageDownloads::start(std::size_t index, const std::string& downloadSizeUrl) {
  fetch({index, downloadSizeUrl,
         journal_ ? journal_->reusable(index, downloadSizeUrl) : std::nullopt});
}

std::string PageDownloads::pathOf(std::size_t index) const {
  return slashJoin({dir_, pageFileName(index)});
}

void PageDownloads::fetch(Ask ask) {
  // Counted before the request starts. A repeat fetch made inside ended() is thus counted before
  // the finished one is taken off: the count goes from 1 to 2 and back to 1, and wait() does not
  // return between the two.
  wg_.add(1);
  const Conditional conditional = ask.earlier ? conditionalFor(*ask.earlier) : Conditional{};
  // Copied out first, because the lambda below moves from ask and the order in which call
  // arguments are evaluated is not fixed.
  const std::string url = ask.url;
  downloadToFile(client_, pageFileName(ask.index), dir_, url, wg_, conditional,
                 [this, ask = std::move(ask)](const Error& err, const DownloadInfo& info) {
                   ended(ask, err, info);
                 });
}

void PageDownloads::ended(const Ask& ask, const Error& err, const DownloadInfo& info) {
  // Downloads that end after the first loss are dropped, so that error stays the one reported.
  if (failure_) return;
  if (err) {
    failure_ = pageError(ask.index, count_, ask.url, err.message());
    return;
  }
  if (info.notModified && store_.placeEarlier(ask.earlier->path, pathOf(ask.index))) {
    // The earlier copy is gone since it was checked: fetch the page afresh.
    fetch({ask.index, ask.url, std::nullopt});
    return;
  }
  arrived(ask, info);
}

void PageDownloads::arrived(const Ask& ask, const DownloadInfo& info) {
  const std::optional<JournalEntry>& earlier = ask.earlier;
  if (info.notModified) progress_.imageReused();
  progress_.imageDone();
  PageFile& page = pages_[ask.index];
  page.path = pathOf(ask.index);
  page.label = pageLabel(ask.index, count_);
  page.length = info.notModified ? earlier->length : info.length;
  page.sha256 = info.notModified ? earlier->sha256 : info.sha256;
  page.checksum = info.checksum;
  if (!journal_) return;
  JournalEntry entry{ask.index,   ask.url,   page.path,        page.length,
                     page.sha256, info.etag, info.lastModified};
  if (info.notModified) {
    // A 304 may leave out the validators; the earlier ones are carried over so that a later run
    // can still ask conditionally.
    if (entry.etag.empty()) entry.etag = earlier->etag;
    if (entry.lastModified.empty()) entry.lastModified = earlier->lastModified;
  }
  journal_->record(std::move(entry));
  progress_.pagesKept(journal_->pagesKept());
}

void PageDownloads::wait() {
  client_.wait(wg_, [this] { return failure_.has_value(); });
}

Result<std::vector<PageFile>> PageDownloads::pages() const {
  if (failure_) return *failure_;
  for (std::size_t i = 0; i < count_; ++i) {
    // Every page ended with its outcome; one that did not is a fault of this program.
    if (pages_[i].path.empty()) return Error(pageLabel(i, count_) + ": the download never ended");
  }
  return pages_;
}

}  // namespace vellix
