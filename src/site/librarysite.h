#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vellix/error.h"

namespace vellix {

class HttpClient;

// The library site as a book's run reads it: the book's thumbnails page, then each
// page's page view. A run reads the site itself through its client (ClientSite); a test
// may give the driver one of its own.
class LibrarySite {
 public:
  virtual ~LibrarySite() = default;

  // The address of the book's thumbnails page, which messages about it name.
  virtual std::string thumbnailsUrl(const std::string& id) const = 0;
  // The page-view addresses linked from the book's thumbnails page, in document order.
  virtual Result<std::vector<std::string>> pageLinks(const std::string& id) = 0;
  // The last download address on the page view whose address ends in "/" + size; empty
  // when the page offers none.
  virtual Result<std::string> sizeLink(const std::string& pageUrl, const std::string& size) = 0;
};

// base + "/en/thumbs/" + id: the one address built rather than read from a page.
std::string thumbnailsUrlOf(const std::string& base, const std::string& id);

// The two readings, through `client`. A thumbnails page whose end nothing vouched for is
// read until two answers list the same page views; a page view without the size's link
// is read once more before its empty answer is believed.
Result<std::vector<std::string>> readPageLinks(HttpClient& client, const std::string& base,
                                               const std::string& id);
Result<std::string> readSizeLink(HttpClient& client, const std::string& pageUrl,
                                 const std::string& size);

// The site at `base`, read through `client`.
class ClientSite : public LibrarySite {
 public:
  ClientSite(HttpClient& client, std::string base) : client_(client), base_(std::move(base)) {}

  std::string thumbnailsUrl(const std::string& id) const override {
    return thumbnailsUrlOf(base_, id);
  }
  Result<std::vector<std::string>> pageLinks(const std::string& id) override {
    return readPageLinks(client_, base_, id);
  }
  Result<std::string> sizeLink(const std::string& pageUrl, const std::string& size) override {
    return readSizeLink(client_, pageUrl, size);
  }

 private:
  HttpClient& client_;
  std::string base_;
};

}  // namespace vellix
