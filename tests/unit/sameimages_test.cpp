#include "pdf/sameimages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pages given by the image each shows: the same letter, the same bytes.
std::vector<vellix::PageFile> book(const std::string& images) {
  std::vector<vellix::PageFile> pages;
  for (char c : images) {
    vellix::PageFile p;
    p.length = 1000;
    p.sha256 = std::string(64, c);
    pages.push_back(p);
  }
  return pages;
}

TEST(SameImageLines, NamesEverySetOfPagesThatShareAnImage) {
  const struct {
    const char* images;
    std::vector<std::string> lines;
  } rows[] = {
      {"abcdef", {}},
      {"", {}},
      {"a", {}},
      {"aa", {"pages 1 and 2 have the same image"}},
      {"abxxcx", {"pages 3, 4 and 6 have the same image"}},
      {"xbcxxxxgx", {"pages 1, 4 to 7 and 9 have the same image"}},
      {"xxx", {"pages 1 to 3 have the same image"}},
      // Each set in the order of its first page, whatever its digest.
      {"zaazbc", {"pages 1 and 4 have the same image", "pages 2 and 3 have the same image"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.images);
    EXPECT_EQ(vellix::sameImageLines(book(r.images)), r.lines);
  }
}

}  // namespace
