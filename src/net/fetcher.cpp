/*
 * Fetches pages and files through one HttpClient. The document functions block: each runs the
 * client's loop until its request is done, parses the body and, except for fetchDocumentOnce, asks
 * again while the document's end is in doubt. downloadToFile only hands its request over; the
 * outcome comes through `done`, followed by wg.done().
 */
#include "net/fetcher.h"

#include <optional>
#include <string_view>

#include "base/ascii.h"
#include "base/pathjoin.h"
#include "net/url.h"
#include "store/pagestore.h"

namespace vellix {
namespace {

Error statusError(const GetOutcome& o) {
  return Error("status code error: " + std::to_string(o.status) + " " + o.statusText);
}

Result<GetOutcome> getDocument(HttpClient& client, const std::string& url) {
  bool finished = false;
  GetOutcome outcome;
  GetRequest req;
  req.url = url;
  req.bodyLimit = client.options().maxDocumentBytes;
  req.pageView = true;  // the caller waits for it; queued images can wait longer
  req.onDone = [&](GetOutcome&& o) {
    outcome = std::move(o);
    finished = true;
  };
  client.add(std::move(req));
  client.runUntil([&] { return finished; });
  // If the loop returned before onDone ran, outcome holds only its defaults, so this check comes
  // before those of err and status.
  if (!finished) return Error(getContext(url) + ": request abandoned");
  if (outcome.err) return outcome.err;
  if (outcome.status != 200) return statusError(outcome);
  return outcome;
}

}  // namespace

Result<FetchedDocument> fetchDocumentOnce(HttpClient& client, const std::string& url) {
  Result<GetOutcome> got = getDocument(client, url);
  if (got.err) return got.err;
  Result<HtmlDocument> doc = HtmlDocument::parse(std::move(got.value.body));
  if (doc.err) return doc.err;
  return FetchedDocument{std::move(doc.value), got.value.endVouched};
}

// Only a doubtful end is asked for again here; a failed request, a status other than 200 or a
// parse error returns at once.
Result<FetchedDocument> fetchWholeDocument(HttpClient& client, const std::string& url) {
  std::optional<std::string> previous;
  for (int asked = 1;; ++asked) {
    Result<FetchedDocument> got = fetchDocumentOnce(client, url);
    if (got.err) return got.err;
    // Nothing vouches for the end (no length, a connection's close, an HTTP/2 stream
    // that a reset may have ended): the page's own end tag does, or the same bytes twice,
    // which are the site's own.
    const HtmlDocument& doc = got.value.doc;
    if (got.value.vouched || doc.closedByEndTag() || (previous && *previous == doc.source())) {
      return got;
    }
    // Tested after the comparison, so the last copy can still match the one before it. With
    // maxAttempts 3, bodies A, B, B return the third, while A, B, C end in this error.
    if (asked >= client.options().maxAttempts) {
      return Error(getContext(url) + ": the document breaks off before its end, differently each "
                   "time (" + std::to_string(doc.source().size()) + " bytes)");
    }
    // Copied because got, which owns the document, is destroyed at the end of this round.
    previous = std::string(doc.source());
  }
}

Result<std::string> fetchBody(HttpClient& client, const std::string& url) {
  Result<FetchedDocument> got = fetchWholeDocument(client, url);
  if (got.err) return got.err;
  return std::string(got.value.doc.source());
}

Result<HtmlDocument> fetchDocument(HttpClient& client, const std::string& url) {
  Result<FetchedDocument> got = fetchWholeDocument(client, url);
  if (got.err) return got.err;
  return std::move(got.value.doc);
}

void downloadToFile(HttpClient& client, const std::string& filename, const std::string& dir,
                    const std::string& pageUrl, WaitGroup& wg, const Conditional& conditional,
                    std::function<void(const Error&, const DownloadInfo&)> done) {
  std::string fullpath = slashJoin({dir, filename});
  PageStore* store = client.options().pageStore;
  if (Error err = (store ? *store : filePageStore()).create(fullpath)) {
    // Without a file no request is made, but wg.done() must still run or a waiter on wg would
    // hang. wg is held by reference and has to outlive the callback.
    client.defer([err, done = std::move(done), &wg] {
      if (done) done(err, DownloadInfo{});
      wg.done();
    });
    return;
  }
  GetRequest req;
  req.url = pageUrl;
  req.filePath = fullpath;
  req.pageStore = store;
  // The validators of the earlier copy, when there is one.
  if (!conditional.ifNoneMatch.empty()) {
    // The ETag wins when both validators are known, so at most one of the two lines is sent.
    req.headers.push_back("If-None-Match: " + conditional.ifNoneMatch);
  } else if (!conditional.ifModifiedSince.empty()) {
    req.headers.push_back("If-Modified-Since: " + conditional.ifModifiedSince);
  }
  // Noted before req is moved away. A 304 is a success only if a validator was sent; otherwise it
  // becomes a status error.
  const bool isConditional = !req.headers.empty();
  req.onDone = [done = std::move(done), &wg, isConditional](GetOutcome&& o) {
    Error err = o.err;
    DownloadInfo info;
    // Filled before the status is judged, so `done` gets these values along with an error too.
    info.etag = std::move(o.etag);
    info.lastModified = std::move(o.lastModified);
    info.length = o.bodyBytes;
    info.sha256 = std::move(o.sha256);
    if (!err && isConditional && o.status == 304) {
      info.notModified = true;  // the earlier copy is current
    } else if (!err && o.status != 200) {
      err = statusError(o);
    } else {
      info.checksum = o.checksum;
    }
    // `done` may be empty, and it runs before wg.done() so that its work is finished when a waiter
    // wakes.
    if (done) done(err, info);
    wg.done();
  };
  client.add(std::move(req));
}

}  // namespace vellix
