#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "net/fetcher.h"
#include "store/journal.h"
#include "store/pagestore.h"
#include "vellix/error.h"
#include "vellix/pdf.h"
#include "vellix/progress.h"

namespace vellix {

// What errors call page `index` (from 0) of a book of `count`: "page 3 of 20".
std::string pageLabel(std::size_t index, std::size_t count);

// A failure that names the page and the address it failed at, so that a user knows which
// page of the book is missing.
Error pageError(std::size_t index, std::size_t count, const std::string& url,
                const std::string& cause);

// The page images of one run: each started as soon as its page view gave its address,
// each ended from inside the client's loop. Keeps every page's file as it arrived and
// the first page lost. Its downloads hold on to it: it outlives them, or the client
// abandons them first.
class PageDownloads {
 public:
  // Pages go to `dir` in `store`, the client's; `journal` (or null) vouches for earlier
  // copies and hears of each page that arrived.
  PageDownloads(HttpClient& client, PageStore& store, std::string dir, std::size_t count,
                Journal* journal, Progress& progress);
  PageDownloads(const PageDownloads&) = delete;
  PageDownloads& operator=(const PageDownloads&) = delete;

  // Starts page `index` from its image address. A page an earlier run fetched is asked
  // for only if it changed since; when the site says it did not, the earlier copy
  // becomes the page.
  void start(std::size_t index, const std::string& downloadSizeUrl);

  // Runs the client's loop until every page started has ended, or one is lost: waiting
  // for the rest is pointless then.
  void wait();

  // The first page lost, if any.
  const std::optional<Error>& failure() const { return failure_; }

  // Every page as it arrived, in page order, once all have ended.
  Result<std::vector<PageFile>> pages() const;

 private:
  // One page's download as asked for: the page, its image's address, and the earlier
  // copy the site is asked about, if any.
  struct Ask {
    std::size_t index = 0;
    std::string url;
    std::optional<JournalEntry> earlier;
  };
  void fetch(Ask ask);
  void ended(const Ask& ask, const Error& err, const DownloadInfo& info);
  void arrived(const Ask& ask, const DownloadInfo& info);
  std::string pathOf(std::size_t index) const;

  HttpClient& client_;
  PageStore& store_;
  const std::string dir_;
  const std::size_t count_;
  Journal* journal_;
  Progress& progress_;
  WaitGroup wg_;
  std::optional<Error> failure_;
  // Every page as it arrived, by index: exactly these are bound.
  std::vector<PageFile> pages_;
};

}  // namespace vellix
