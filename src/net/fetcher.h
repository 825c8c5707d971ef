#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "html/html.h"
#include "net/httpclient.h"
#include "vellix/error.h"

namespace vellix {

// A document as taken, and whether its transport vouched for its end (GetOutcome).
struct FetchedDocument {
  HtmlDocument doc;
  bool vouched = false;
};

// One GET of `url`, the body of its 200 answer parsed, whatever its end.
Result<FetchedDocument> fetchDocumentOnce(HttpClient& client, const std::string& url);

// GETs `url` and parses the body of a 200 answer, decoded. Any other final status gives
// "status code error: %d %s"; a failed request "Get <url>: <cause>". A body whose end
// nothing vouches for is taken when the html element was closed by its end tag (see
// HtmlDocument::closedByEndTag), else asked for again, until two answers agree.
Result<FetchedDocument> fetchWholeDocument(HttpClient& client, const std::string& url);

// fetchWholeDocument's document, or its body.
Result<HtmlDocument> fetchDocument(HttpClient& client, const std::string& url);
Result<std::string> fetchBody(HttpClient& client, const std::string& url);

// A download may be conditional. With `ifNoneMatch` or `ifModifiedSince`
// set, the GET carries that header, and an answer 304 counts as success with
// `notModified` set: nothing is written, the file stays empty.
struct Conditional {
  std::string ifNoneMatch;
  std::string ifModifiedSince;
};
struct DownloadInfo {
  bool notModified = false;
  std::string etag, lastModified;  // the answer's validators
  // Of the bytes written, taken as they arrived (none when notModified).
  std::uint64_t length = 0;
  std::string sha256;
  std::optional<std::uint64_t> checksum;  // PageChecksum; none when notModified
};
// Creates dir/filename now (truncating, 0666, through the client's page store) and starts
// the GET; returns at once. The download progresses whenever the client's loop runs
// (inside fetchDocument/fetchBody or wait). `done` runs on the calling thread, from inside
// the loop, after the page file is closed, with no error or the failure (after retries)
// and what arrived; then wg.done() is called.
void downloadToFile(HttpClient& client, const std::string& filename, const std::string& dir,
                    const std::string& pageUrl, WaitGroup& wg, const Conditional& conditional,
                    std::function<void(const Error&, const DownloadInfo&)> done);

}  // namespace vellix
