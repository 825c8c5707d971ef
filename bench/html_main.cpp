// Times the parse of hostile pages against a plain page of the same size: each page is
// parsed and queried with the download's two selectors, as a thumbnails page or a page
// view is, and the time is given as a multiple of the plain page's. The hostile pages:
// a formatting element with many class attributes copied into every paragraph (queried
// once more with "b.z", which reads those classes), noscripts that each hide the next
// from a parse that reads them as markup, and noscripts that take one more parse each to
// settle. Exits 1 when a page takes more than 5 x the plain page.
//
//   vellix-htmlbench [SIZE...]   sizes in bytes, with an optional K or M; default 100K 1M 20M
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "html/html.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kThumbs = "div.thumbnail-image > a";
constexpr const char* kSizes = "ul.download-page-list > li > a";

// The real part of every page: a few page links and one download list.
std::string realLinks() {
  std::string s = "<!DOCTYPE html><html><head><title>Book</title></head><body>\n";
  for (int i = 1; i <= 5; ++i) {
    s += "<div class=\"thumbnail-image\"><a href=\"/en/view/bbb/0003/" + std::to_string(i) +
         "\"><img src=\"/t/" + std::to_string(i) + ".jpg\"></a></div>\n";
  }
  s += "<ul class=\"download-page-list\"><li><a href=\"/img/1/small\">s</a></li>"
       "<li><a href=\"/img/1/large\">l</a></li></ul>\n";
  return s;
}

std::string fill(std::string page, const std::string& unit, std::size_t size) {
  while (page.size() + unit.size() <= size) page += unit;
  return page;
}

// A long book's thumbnails page: one linked thumbnail after another.
std::string plainPage(std::size_t size) {
  std::string page = realLinks();
  std::string row;
  for (int i = 0; page.size() < size; ++i) {
    row = "<div class=\"thumbnail-image\"><a href=\"/en/view/bbb/0003/" + std::to_string(i) +
          "\"><img src=\"/t/" + std::to_string(i) + ".jpg\" alt=\"page\"></a></div>\n";
    if (page.size() + row.size() > size) break;
    page += row;
  }
  return page;
}

// A formatting element with many class attributes, copied into every paragraph.
std::string classCopies(std::size_t size) {
  const std::size_t n = size / 16;
  std::string page = realLinks() + "<p><b class=a";
  for (std::size_t i = 0; i < n; ++i) page += " class=y";
  page += ">";
  return fill(std::move(page), "</p><p>x", size);
}

// Each noscript hides the next one from a parse that reads noscript as markup.
std::string noscriptChain(std::size_t size) {
  return fill(realLinks(), "<noscript><!--</noscript>", size);
}

// Noscripts whose settling takes one more parse each: every one's text, read as markup,
// reopens a textarea that hides the next.
std::string noscriptSettling(std::size_t size) {
  return fill(realLinks() + "<svg><noscript><div></noscript>",
              "<noscript></textarea><textarea></noscript>", size);
}

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Run {
  double wall = 0;       // seconds: parse and both queries
  double cpu = 0;        // the same, processor time of this thread
  double extraWall = 0;  // seconds: the extra query alone
  std::string result;    // links found, or the error
};

template <typename Selected>
std::string count(const Selected& s) {
  return s.err ? s.err.message() : std::to_string(s.value.size());
}

Run measure(const std::string& page, const char* extraSelector) {
  Run r;
  const auto t0 = Clock::now();
  const double c0 = threadSeconds();
  auto doc = vellix::HtmlDocument::parse(page);
  if (doc.err) {
    r.result = doc.err.message();
  } else {
    auto thumbs = doc.value.selectAttr(kThumbs, "href");
    auto sizes = doc.value.selectAttr(kSizes, "href");
    r.result = count(thumbs) + " + " + count(sizes) + " links";
  }
  r.cpu = threadSeconds() - c0;
  const auto t1 = Clock::now();
  r.wall = std::chrono::duration<double>(t1 - t0).count();
  if (!doc.err && extraSelector != nullptr) {
    auto extra = doc.value.selectAttr(extraSelector, "class");
    r.extraWall = std::chrono::duration<double>(Clock::now() - t1).count();
    r.result += ", " + count(extra) + " " + extraSelector;
  }
  return r;
}

// The fastest of a few runs; two for the largest pages.
Run best(const std::string& page, const char* extraSelector) {
  const int runs = page.size() >= (std::size_t{8} << 20) ? 2 : 5;
  Run b = measure(page, extraSelector);
  for (int i = 1; i < runs; ++i) {
    Run r = measure(page, extraSelector);
    if (r.wall < b.wall) b = r;
  }
  return b;
}

std::size_t parseSize(const char* s) {
  char* end = nullptr;
  std::size_t n = std::strtoull(s, &end, 10);
  if (*end == 'K' || *end == 'k') n <<= 10;
  if (*end == 'M' || *end == 'm') n <<= 20;
  return n;
}

std::string sizeName(std::size_t n) {
  return n >= (1u << 20) ? std::to_string(n >> 20) + " MB" : std::to_string(n >> 10) + " KB";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(parseSize(argv[i]));
  if (sizes.empty()) sizes = {100u << 10, 1u << 20, 20u << 20};

  struct Shape {
    const char* name;
    std::string (*make)(std::size_t);
    const char* extraSelector;  // a query that reaches the shape, beside the download's two
  };
  const Shape shapes[] = {
      {"plain", plainPage, nullptr},
      {"class copies", classCopies, "b.z"},
      {"noscript chain", noscriptChain, nullptr},
      {"noscript settle", noscriptSettling, nullptr},
  };
  std::printf("%-7s %-15s %9s %9s %8s %10s  %s\n", "size", "page", "wall (s)", "cpu (s)",
              "x plain", "extra (s)", "result");
  bool ok = true;
  for (std::size_t size : sizes) {
    double plain = 0;
    for (const Shape& shape : shapes) {
      const Run r = best(shape.make(size), shape.extraSelector);
      if (shape.make == plainPage) plain = r.wall;
      const double ratio = plain > 0 ? r.wall / plain : 0;
      ok = ok && ratio <= 5.0;
      std::printf("%-7s %-15s %9.4f %9.4f %8.2f %10.4f  %s\n", sizeName(size).c_str(),
                  shape.name, r.wall, r.cpu, ratio, r.extraWall, r.result.c_str());
      std::fflush(stdout);
    }
  }
  std::printf("goal: every hostile page <= 5 x the plain page: %s\n", ok ? "PASS" : "MISS");
  return ok ? 0 : 1;
}
