// Binding the pages a run fetched (BindPages), each against what arrived.
#include "imgstopdf_fixture.h"
#include "base/checksum.h"

namespace imgstopdf_test {
namespace {

void cutTo(const std::string& path, std::size_t n) {
  writeFile(path, readFile(path).substr(0, n));
}

// The pages a run fetched, bound as they arrived: a page damaged, replaced or lost in
// the working directory since then fails the book, naming the page; a stray file there
// is not bound.
TEST_F(ImgsToPdfTest, BindPagesBindsExactlyWhatArrived) {
  const std::string older = "%PDF-1.3 an older book\n";
  struct Row {
    const char* what;
    std::function<void(const std::string& page2)> damage;
    std::string err;       // with {p} for the second page's file
    int printed;           // paths printed before the end
    bool vouched = false;  // the page's length and digest taken again after the damage
  };
  const Row rows[] = {
      {"intact, beside a stray file",
       [](const std::string& p) {
         writeFile(fs::path(p).parent_path().string() + "/000001.jpg.part", "stray");
       },
       "", 3},
      {"a byte changed",
       [](const std::string& p) {
         std::string b = readFile(p);
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x55);
         writeFile(p, b);
       },
       "page 2 of 3: page file {p} changed since its download", 2},
      {"cut short", [](const std::string& p) { cutTo(p, 200); },
       "page 2 of 3: page file {p} changed since its download", 2},
      {"replaced by another page", [](const std::string& p) { copyFile(img("s7.jpg"), p); },
       "page 2 of 3: page file {p} changed since its download", 2},
      {"emptied", [](const std::string& p) { writeFile(p, ""); },
       "page 2 of 3: page file {p} changed since its download", 2},
      {"deleted", [](const std::string& p) { fs::remove(p); },
       "page 2 of 3: open {p}: no such file or directory", 1},
      // Rewritten together with what vouches for it (a resumed page whose journal line was
      // rewritten too): the digest matches, the bytes are still no page.
      {"cut short, its digest to match", [](const std::string& p) { cutTo(p, 300); },
       "page 2 of 3: page file {p}: image ends before its end-of-image marker (300 bytes)", 2,
       true},
      {"an arithmetic-coded JPEG, its digest to match",
       [](const std::string& p) {
         std::string b = readFile(p);
         const auto sof = b.find("\xFF\xC0");
         ASSERT_NE(sof, std::string::npos);
         b[sof + 1] = '\xC9';
         writeFile(p, b);
       },
       "page 2 of 3: page file {p}: image is an arithmetic-coded JPEG, which this tool cannot "
       "embed",
       2, true},
      {"emptied, its digest to match", [](const std::string& p) { writeFile(p, ""); },
       "page 2 of 3: page file {p}: image is empty (0 bytes)", 2, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir tmp;
    const std::string dir = tmp.sub("pages");
    std::vector<vellix::PageFile> pages;
    for (int i = 0; i < 3; ++i) {
      const std::string path = dir + "/00000" + std::to_string(i) + ".jpg";
      copyFile(img("s" + std::to_string(i + 1) + ".jpg"), path);
      const std::string bytes = readFile(path);
      pages.push_back({path, bytes.size(), vellix::sha256Hex(bytes),
                       "page " + std::to_string(i + 1) + " of 3"});
    }
    const std::string out = tmp.sub("out") + "/book.pdf";
    writeFile(out, older);
    row.damage(pages[1].path);
    if (row.vouched) {
      const std::string bytes = readFile(pages[1].path);
      pages[1].length = bytes.size();
      pages[1].sha256 = vellix::sha256Hex(bytes);
    }
    Bound b =
        bindIn([&] { return vellix::BindPages(pages, out, *vellix::fdWriter(STDOUT_FILENO)); });
    std::string err = row.err;
    if (auto at = err.find("{p}"); at != std::string::npos) err.replace(at, 3, pages[1].path);
    EXPECT_EQ(b.err, err);
    std::string printed;
    for (int i = 0; i < row.printed; ++i) printed += pages[static_cast<std::size_t>(i)].path + "\n";
    EXPECT_EQ(b.out, printed);
    if (err.empty()) {
      checkPdf(out,
               {{pages[0].path, 17, 25, "rgb"},
                {pages[1].path, 18, 26, "rgb"},
                {pages[2].path, 19, 27, "rgb"}},
               tmp);
    } else {
      EXPECT_EQ(readFile(out), older);
      EXPECT_EQ(listNames(tmp.path() + "/out"), std::vector<std::string>{"book.pdf"});
    }
  }
}

}  // namespace
}  // namespace imgstopdf_test

namespace imgstopdf_test {
namespace {

vellix::PageFile arrived(const std::string& path, const std::string& label) {
  const std::string bytes = readFile(path);
  vellix::PageChecksum sum;
  sum.update(bytes.data(), bytes.size());
  return {path, bytes.size(), vellix::sha256Hex(bytes), label, sum.value()};
}

// A run's pages carry the checksum taken beside their digest as they arrived: that is
// what the binding checks them against, and it tells every change the digest told.
TEST_F(ImgsToPdfTest, BindPagesChecksTheArrivalChecksum) {
  struct Row {
    const char* what;
    std::function<void(const std::string& page)> damage;
    std::string err;  // with {p} for the page's file
  };
  const Row rows[] = {
      {"intact", [](const std::string&) {}, ""},
      {"a bit flipped",
       [](const std::string& p) {
         std::string b = readFile(p);
         b[b.size() - 3] = static_cast<char>(b[b.size() - 3] ^ 1);
         writeFile(p, b);
       },
       "page 1 of 1: page file {p} changed since its download"},
      {"two blocks swapped",
       [](const std::string& p) {
         std::string b = readFile(p);
         std::swap_ranges(b.begin() + 40, b.begin() + 48, b.begin() + 72);
         writeFile(p, b);
       },
       "page 1 of 1: page file {p} changed since its download"},
      {"replaced by a page as long", [](const std::string& p) {
         std::string b = readFile(img("s3.jpg"));
         b.resize(readFile(p).size(), '\0');
         writeFile(p, b);
       },
       "page 1 of 1: page file {p} changed since its download"},
      {"cut short", [](const std::string& p) { cutTo(p, 300); },
       "page 1 of 1: page file {p} changed since its download"},
      {"deleted", [](const std::string& p) { fs::remove(p); },
       "page 1 of 1: open {p}: no such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir tmp;
    const std::string path = tmp.sub("pages") + "/000000.jpg";
    copyFile(img("s1.jpg"), path);
    const std::vector<vellix::PageFile> pages = {arrived(path, "page 1 of 1")};
    row.damage(path);
    const std::string out = tmp.sub("out") + "/book.pdf";
    Bound b =
        bindIn([&] { return vellix::BindPages(pages, out, *vellix::fdWriter(STDOUT_FILENO)); });
    std::string err = row.err;
    if (auto at = err.find("{p}"); at != std::string::npos) err.replace(at, 3, path);
    EXPECT_EQ(b.err, err);
    EXPECT_EQ(fs::exists(out), err.empty());
  }
}

}  // namespace
}  // namespace imgstopdf_test
