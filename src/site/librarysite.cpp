#include "site/librarysite.h"

#include <algorithm>
#include <optional>

#include "html/html.h"
#include "net/fetcher.h"
#include "net/url.h"

namespace vellix {

namespace {

constexpr const char* kThumbnailSelector = "div.thumbnail-image > a";
constexpr const char* kDownloadSelector = "ul.download-page-list > li > a";

// One answer of the thumbnails page: its page views, and whether its end was vouched for.
struct Thumbnails {
  std::vector<std::string> pageUrls;
  bool vouched = false;
};

Result<Thumbnails> readThumbnails(HttpClient& client, const std::string& thumbnailsUrl,
                                  const std::string& id) {
  Result<FetchedDocument> doc = fetchDocumentOnce(client, thumbnailsUrl);
  // Most often a mistyped ID: say which book the site does not know.
  if (doc.err && doc.err.message().starts_with("status code error: 404 ")) {
    return doc.err.wrap("book " + id + " not found");
  }
  // A cause that does not name the address ("status code error: 503 ...") is told with
  // the book and the address, as a page's is.
  if (doc.err && !doc.err.message().starts_with("Get ")) {
    return doc.err.wrap("book " + id + " (" + thumbnailsUrl + ")");
  }
  if (doc.err) return doc.err;
  Result<HtmlDocument::Values> hrefs = doc.value.doc.selectAttr(kThumbnailSelector, "href");
  if (hrefs.err) return hrefs.err;
  Thumbnails t;
  t.vouched = doc.value.vouched;
  for (auto& href : hrefs.value) {
    if (href) t.pageUrls.push_back(std::move(*href));
  }
  return t;
}

}  // namespace

std::string thumbnailsUrlOf(const std::string& base, const std::string& id) {
  return base + "/en/thumbs/" + id;
}

Result<std::vector<std::string>> readPageLinks(HttpClient& client, const std::string& base,
                                               const std::string& id) {
  const std::string thumbnailsUrl = thumbnailsUrlOf(base, id);
  // A thumbnails page cut where its markup happens to close would lose the pages after
  // the cut with nothing to show for it: unless its transport vouched for its end, it is
  // taken once two answers list the same page views.
  std::optional<std::vector<std::string>> previous;
  for (int asked = 1;; ++asked) {
    Result<Thumbnails> got = readThumbnails(client, thumbnailsUrl, id);
    if (got.err) return got.err;
    if (got.value.vouched || (previous && *previous == got.value.pageUrls)) {
      return std::move(got.value.pageUrls);
    }
    if (asked >= std::max(2, client.options().maxAttempts)) {
      return Error(getContext(thumbnailsUrl) + ": the thumbnails page lists other page views each "
                   "time (" + std::to_string(got.value.pageUrls.size()) + " this time)");
    }
    previous = std::move(got.value.pageUrls);
  }
}

Result<std::string> readSizeLink(HttpClient& client, const std::string& pageUrl,
                                 const std::string& size) {
  const std::string suffix = "/" + size;
  std::string downloadSizeUrl;
  // A page view without the link is asked for once more before the page is given up:
  // a cut the transport could not see may have taken it.
  for (int asked = 1; asked <= 2 && downloadSizeUrl.empty(); ++asked) {
    Result<HtmlDocument> doc = fetchDocument(client, pageUrl);
    if (doc.err) return doc.err;
    Result<HtmlDocument::Values> hrefs = doc.value.selectAttr(kDownloadSelector, "href");
    if (hrefs.err) return hrefs.err;
    // The last matching link wins, as the site lists the sizes in ascending order.
    for (auto& href : hrefs.value) {
      if (href && href->ends_with(suffix)) downloadSizeUrl = std::move(*href);
    }
  }
  return downloadSizeUrl;
}

}  // namespace vellix
