#include "driver/pagedownloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fileio.h"
#include "base/pathjoin.h"
#include "base/syserror.h"
#include "store/workdir.h"

namespace vellix {

namespace {

// Puts the earlier, confirmed copy of a page in place as the new page file: a hard
// link where the file system allows, else a copy.
Error placeEarlierCopy(const std::string& from, const std::string& to) {
  ::unlink(to.c_str());
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return pathError("open", from, noFollowErrno(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return pathError("open", to, e);
  }
  Error err;
  char buf[64 * 1024];
  const CopyEnd end = copyFromStart(
      in, std::nullopt, buf, [out](const char* p, std::size_t n) { return writeAll(out, p, n); });
  if (end.side == CopyEnd::Side::Write) {
    err = pathError("write", to, end.errnum);
  } else if (end) {
    err = pathError("read", from, end.errnum);
  }
  ::close(in);
  if (::close(out) != 0 && !err) err = pathError("close", to, errno);
  return err;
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

std::string pageLabel(std::size_t index, std::size_t count) {
  return "page " + std::to_string(index + 1) + " of " + std::to_string(count);
}

Error pageError(std::size_t index, std::size_t count, const std::string& url,
                const std::string& cause) {
  return Error(pageLabel(index, count) + " (" + url + "): " + cause);
}

PageDownloads::PageDownloads(HttpClient& client, std::string dir, std::size_t count,
                             Journal* journal, Progress& progress)
    : client_(client),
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
  if (info.notModified &&
      placeEarlierCopy(earlier->path, slashJoin({dir_, pageFileName(index)}))) {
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
