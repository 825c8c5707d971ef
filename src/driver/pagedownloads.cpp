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
  fetch(index, downloadSizeUrl,
        journal_ ? journal_->reusable(index, downloadSizeUrl) : std::nullopt);
}

void PageDownloads::fetch(std::size_t index, const std::string& url,
                          const std::optional<JournalEntry>& earlier) {
  wg_.add(1);
  downloadToFile(client_, pageFileName(index), dir_, url, wg_,
                 earlier ? conditionalFor(*earlier) : Conditional{},
                 [this, index, url, earlier](const Error& err, const DownloadInfo& info) {
                   ended(index, url, earlier, err, info);
                 });
}

void PageDownloads::ended(std::size_t index, const std::string& url,
                          const std::optional<JournalEntry>& earlier, const Error& err,
                          const DownloadInfo& info) {
  if (failure_) return;
  if (err) {
    failure_ = pageError(index, count_, url, err.message());
    return;
  }
  if (info.notModified && store_.placeEarlier(earlier->path, slashJoin({dir_, pageFileName(index)}))) {
    // The earlier copy is gone since it was checked: fetch the page afresh.
    fetch(index, url, std::nullopt);
    return;
  }
  arrived(index, url, earlier, info);
}

void PageDownloads::arrived(std::size_t index, const std::string& url,
                            const std::optional<JournalEntry>& earlier, const DownloadInfo& info) {
  if (info.notModified) progress_.imageReused();
  progress_.imageDone();
  PageFile& page = pages_[index];
  page.path = slashJoin({dir_, pageFileName(index)});
  page.label = pageLabel(index, count_);
  page.length = info.notModified ? earlier->length : info.length;
  page.sha256 = info.notModified ? earlier->sha256 : info.sha256;
  if (!info.notModified) page.checksum = info.checksum;
  if (!journal_) return;
  JournalEntry entry{index, url, page.path, page.length, page.sha256, info.etag,
                     info.lastModified};
  if (info.notModified) {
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
