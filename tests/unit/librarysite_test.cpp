// The site's two pages as a run reads them, through a client whose runner plays the
// answers: which page views a thumbnails page gives, which link a page view gives for a
// size, and when either is asked for again.

#include "site/librarysite.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_runner.h"
#include "net/httpclient.h"

namespace vellix {
namespace {

using testing::FakeRunner;
using testing::Play;

// The runner's plays are keyed by full URL, so these three must match exactly what the reader asks
// for; the same base is handed to `ClientSite`.
const std::string kBase = "https://site.test";
const std::string kThumbs = kBase + "/en/thumbs/bbb/0003";
const std::string kView = kBase + "/en/view/bbb/0003/1";

// A 200 answer; `vouched`: its transport vouches for its end (a length it met).
Play answer(std::string body, bool vouched = true) {
  Play p;
  // The length is read before the body is moved into the play; after the move `body.size()` would
  // no longer be dependable. Without a vouched end, `contentLength` keeps its default.
  if (vouched) p.facts.contentLength = static_cast<std::int64_t>(body.size());
  p.body = std::move(body);
  return p;
}

// Anchors in the thumbnails page's markup; an empty one has no href.
std::string thumbnails(const std::vector<std::string>& hrefs) {
  std::string html = "<html><body>";
  for (const std::string& href : hrefs) {
    html += "<div class=\"x thumbnail-image\"><a" + (href.empty() ? "" : " href=\"" + href + "\"") +
            ">t</a></div>";
  }
  // Each page also ends with an anchor inside a span instead of directly in the thumbnail div. No
  // expected list contains "nested", so a reader that took any anchor below the div would fail
  // these cases.
  return html + "<div class=\"thumbnail-image\"><span><a href=\"nested\">n</a></span></div>" +
         "</body></html>";
}

std::string pageView(const std::vector<std::string>& hrefs) {
  std::string html = "<html><body><ul class=\"download-page-list\">";
  for (const std::string& href : hrefs) html += "<li><a href=\"" + href + "\">s</a></li>";
  // This link ends in /max but stands outside the download list. In the "none either time" case it
  // is the only link on the page, and the expected result is still empty.
  return html + "</ul><a href=\"" + kBase + "/outside/max\">o</a></body></html>";
}

struct Played {
  Played() {
    auto r = std::make_unique<FakeRunner>();
    // The raw pointer is taken before the runner moves into the client, which owns it from then
    // on; `fake` may be used only while `client` lives.
    fake = r.get();
    ClientOptions o;
    o.backoffBase = std::chrono::milliseconds(1);
    client = std::make_unique<HttpClient>(o, std::move(r));
  }
  FakeRunner* fake = nullptr;
  std::unique_ptr<HttpClient> client;
};

TEST(LibrarySite, SizeLinkIsTheLastOfItsSizeAskedTwiceWhenMissing) {
  const std::string a = kBase + "/img/1/max", b = kBase + "/img/1b/max";
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> answers;  // the page view's links, each time asked
    std::string link;
    std::size_t asked;
  };
  // In the second row, a trailing slash leaves the last step empty, and "xmax" merely ends with
  // the wanted letters. Neither counts as "max", so the page is asked for again, and the empty
  // second answer settles it.
  const Case cases[] = {
      {"the last wins", {{kBase + "/img/1/small", a, b}}, b, 1},
      {"only the whole last step counts", {{a + "/", kBase + "/img/1/xmax"}, {}}, "", 2},
      {"a second answer has it", {{kBase + "/img/1/small"}, {a}}, a, 2},
      {"none either time", {{}, {}}, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played site;
    for (const auto& links : c.answers) site.fake->plays[kView].push_back(answer(pageView(links)));
    ClientSite reader(*site.client, kBase);
    Result<std::string> link = reader.sizeLink(kView, "max");
    // A size missing from both answers is not an error: `err` stays unset and the link is an empty
    // string.
    ASSERT_FALSE(link.err) << link.err.message();
    EXPECT_EQ(link.value, c.link);
    EXPECT_EQ(site.fake->startedFor(kView).size(), c.asked);
  }
}

TEST(LibrarySite, PageLinksAreTakenOnceTheirEndIsVouchedForOrTwoAnswersAgree) {
  const std::string v1 = kBase + "/en/view/bbb/0003/1", v2 = kBase + "/en/view/bbb/0003/2";
  struct Case {
    const char* name;
    std::vector<Play> answers;
    std::vector<std::string> pageUrls;
    std::size_t asked;
  };
  // In the last row the answers list one, two and two links: the first pair differs, the second
  // pair agrees, so the list is taken at the third request.
  const Case cases[] = {
      {"vouched for, an anchor without href passed over",
       {answer(thumbnails({v1, "", v2}))}, {v1, v2}, 1},
      {"unvouched, the same twice",
       {answer(thumbnails({v1, v2}), false), answer(thumbnails({v1, v2}), false)}, {v1, v2}, 2},
      {"unvouched, cut the first time",
       {answer(thumbnails({v1}), false), answer(thumbnails({v1, v2}), false),
        answer(thumbnails({v1, v2}), false)},
       {v1, v2}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played site;
    site.fake->plays[kThumbs] = {c.answers.begin(), c.answers.end()};
    ClientSite reader(*site.client, kBase);
    EXPECT_EQ(reader.thumbnailsUrl("bbb/0003"), kThumbs);
    Result<std::vector<std::string>> links = reader.pageLinks("bbb/0003");
    ASSERT_FALSE(links.err) << links.err.message();
    EXPECT_EQ(links.value, c.pageUrls);
    EXPECT_EQ(site.fake->startedFor(kThumbs).size(), c.asked);
  }
}

TEST(LibrarySite, ThumbnailsPageFailuresNameTheBook) {
  struct Case {
    const char* name;
    std::vector<Play> answers;
    std::string message;
  };
  Play gone;
  gone.statusLine = "HTTP/1.1 410 Gone";
  Play missing = gone;
  missing.statusLine = "HTTP/1.1 404 Not Found";
  // Answer n repeats one link n times, giving lists of 1, 2, 3, 4 and 5 entries. No two are equal,
  // so agreement never comes, and the error reports the fifth list's size; repeated links
  // therefore count separately.
  std::vector<Play> differing;
  for (int n = 1; n <= 5; ++n) {
    std::vector<std::string> hrefs(static_cast<std::size_t>(n), kBase + "/en/view/bbb/0003/1");
    differing.push_back(answer(thumbnails(hrefs), false));
  }
  // The status code appears twice because the status text after it begins with the code as well.
  // Only the 404 is worded as a book not found; the 410 gives the book together with the page's
  // URL.
  const Case cases[] = {
      {"unknown book", {missing}, "book bbb/0003 not found: status code error: 404 404 Not Found"},
      {"another status", {gone},
       "book bbb/0003 (" + kThumbs + "): status code error: 410 410 Gone"},
      {"unvouched and different every time", differing,
       "Get " + kThumbs + ": the thumbnails page lists other page views each time (5 this time)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played site;
    site.fake->plays[kThumbs] = {c.answers.begin(), c.answers.end()};
    Result<std::vector<std::string>> links = ClientSite(*site.client, kBase).pageLinks("bbb/0003");
    ASSERT_TRUE(links.err);
    EXPECT_EQ(links.err.message(), c.message);
  }
}

}  // namespace
}  // namespace vellix
