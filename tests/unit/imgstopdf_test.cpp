// Binding whole directories, checked with independent PDF tools (qpdf,
// pdfinfo, pdfimages, pdftoppm) rather than with the writer's own view.
#include "imgstopdf_fixture.h"

namespace imgstopdf_test {
namespace {

// Six entries go in and four pages come out: the subdirectory and the text file appear in the
// printed list but give no page. RGB, grey and CMYK images are mixed because each is stored with a
// colour space of its own.
TEST_F(ImgsToPdfTest, BindsEveryImageLosslesslyInOrder) {
  std::string dir = tmp_.sub("pages");
  copyFile(img("red.jpg"), dir + "/000000.jpg");
  copyFile(img("grey.jpg"), dir + "/000001.jpg");
  copyFile(img("cmyk.jpg"), dir + "/000002.jpg");
  fs::create_directory(dir + "/000003");
  writeFile(dir + "/000004.txt", "not an image\n");
  copyFile(img("a4.jpg"), dir + "/000005.jpg");
  std::string out = tmp_.sub("out") + "/book.pdf";

  // A file created with mode 0666 under umask 027 ends up as 0666 & ~027 = 0640, the mode checked
  // further down. An output left with the 0600 of a private temporary file would fail there.
  Bound b = bindDir(dir, out, {.umask = 027});
  ASSERT_EQ(b.err, "");
  EXPECT_EQ(b.out, dir + "/000000.jpg\n" + dir + "/000001.jpg\n" + dir + "/000002.jpg\n" + dir +
                       "/000003\n" + dir + "/000004.txt\n" + dir + "/000005.jpg\n");
  checkPdf(out,
           {{dir + "/000000.jpg", 1000, 1500, "rgb"},
            {dir + "/000001.jpg", 2000, 1000, "gray"},
            {dir + "/000002.jpg", 300, 200, "cmyk"},
            {dir + "/000005.jpg", 210, 297, "rgb"}},
           tmp_);

  std::string raw = readFile(out);
  // One image pixel becomes one millimetre, so a side is pixels * 72 / 25.4 points: 1000 gives
  // 2834.65, 1500 gives 4251.97, and 210 x 297 gives the A4 box 595.28 x 841.89.
  EXPECT_NE(raw.find("/MediaBox [0 0 2834.65 4251.97]"), std::string::npos);
  EXPECT_NE(raw.find("/MediaBox [0 0 5669.29 2834.65]"), std::string::npos);
  // The A4-sized page has a box of its own besides the page tree's.
  const std::size_t a4Box = raw.find("/MediaBox [0 0 595.28 841.89]");
  // Starting at a4Box + 1 skips the first match and demands a second. Had the first search failed,
  // npos + 1 would wrap to 0 and this search would fail too.
  EXPECT_NE(raw.find("/MediaBox [0 0 595.28 841.89]", a4Box + 1), std::string::npos);
  EXPECT_NE(raw.find("/DeviceCMYK /Decode [1 0 1 0 1 0 1 0]"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listNames(fs::path(out).parent_path()), std::vector<std::string>{"book.pdf"});

  // The image covers the page to its edges: every pixel of page 1 is red.
  Raster r = render(out, 2, tmp_);
  // Dividing points by 36 matches a rendering at 2 dots per inch: about 79 by 118 pixels, with one
  // pixel of leeway for rounding.
  EXPECT_NEAR(r.width, 2834.65 / 36, 1);
  EXPECT_NEAR(r.height, 4251.97 / 36, 1);
  ASSERT_EQ(r.rgb.size(), static_cast<std::size_t>(r.width * r.height * 3));
  int notRed = 0;
  for (std::size_t i = 0; i < r.rgb.size(); i += 3) {
    auto R = static_cast<unsigned char>(r.rgb[i]), G = static_cast<unsigned char>(r.rgb[i + 1]);
    // The limits leave room for JPEG loss. A white margin pixel has green at 255, so even a
    // one-pixel gap along a page edge is counted.
    if (R < 180 || G > 70) ++notRed;
  }
  EXPECT_EQ(notRed, 0);
}

TEST_F(ImgsToPdfTest, EmptyDirectoryGivesOneBlankA4Page) {
  std::string dir = tmp_.sub("pages");
  std::string out = tmp_.path() + "/book.pdf";
  Bound b = bindDir(dir, out);
  ASSERT_EQ(b.err, "");
  EXPECT_EQ(b.out, "");
  checkPdf(out, {}, tmp_);
  const std::string raw = readFile(out);
  // Another box of any size after the A4 one would move rfind away from find, so the blank page
  // has to inherit its size from the page tree.
  EXPECT_EQ(raw.find("/MediaBox [0 0 595.28 841.89]"),
            raw.rfind("/MediaBox"));  // only the page tree's
  EXPECT_NE(raw.find("/Contents "), std::string::npos);
  EXPECT_NE(raw.find("/Filter /FlateDecode"), std::string::npos);
}

TEST_F(ImgsToPdfTest, EmptyFileIsPrintedButGivesNoPage) {
  std::string dir = tmp_.sub("pages");
  copyFile(img("s1.jpg"), dir + "/000000.jpg");
  // Zero bytes are skipped without an error, unlike the PNG in the failure table below, which
  // stops the book. The pages on either side close up: 17 x 25, then 18 x 26.
  writeFile(dir + "/000001.jpg", "");
  copyFile(img("s2.jpg"), dir + "/000002.jpg");
  std::string out = tmp_.path() + "/book.pdf";
  // The directory as given is cleaned before names are joined to it.
  Bound b = bindDir(tmp_.path() + "//pages/./", out);
  ASSERT_EQ(b.err, "");
  EXPECT_EQ(b.out, dir + "/000000.jpg\n" + dir + "/000001.jpg\n" + dir + "/000002.jpg\n");
  checkPdf(out, {{img("s1.jpg"), 17, 25, "rgb"}, {img("s2.jpg"), 18, 26, "rgb"}}, tmp_);
}

// The path lines go to the writer the caller gives, a write each, and nothing of the
// library's own reaches stdout, for both ways of binding.
TEST_F(ImgsToPdfTest, PathLinesGoToTheCallersWriterOneWriteEach) {
  // Keeps each call as a string of its own, so two lines joined in one write, or one line split
  // over two, would differ from the expected list. The bytes are copied because a string_view does
  // not own them.
  struct Lines : vellix::Writer {
    std::vector<std::string> writes;
    void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  };
  std::string dir = tmp_.sub("pages");
  copyFile(img("s1.jpg"), dir + "/000000.jpg");
  copyFile(img("s2.jpg"), dir + "/000001.jpg");
  const std::vector<std::string> want = {dir + "/000000.jpg\n", dir + "/000001.jpg\n"};
  std::vector<vellix::PageFile> pages;
  for (const char* name : {"/000000.jpg", "/000001.jpg"}) {
    const std::string bytes = readFile(dir + name);
    pages.push_back({dir + name, bytes.size(), vellix::sha256Hex(bytes), name});
  }
  const std::string captured = tmp_.path() + "/stdout";
  const int capture = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(capture, 0);
  // Flushing before the swap keeps the test runner's buffered text out of the capture file. The
  // flush after both calls pushes stdio output into that file before the real stdout returns, and
  // the checks wait until then because gtest reports failures on stdout.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(capture, STDOUT_FILENO);
  Lines fromDir, fromPages;
  vellix::Error dirErr = vellix::ImgsToPdf(dir, tmp_.path() + "/a.pdf", fromDir);
  vellix::Error pagesErr = vellix::BindPages(pages, tmp_.path() + "/b.pdf", fromPages);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(capture);
  EXPECT_FALSE(dirErr) << dirErr.message();
  EXPECT_FALSE(pagesErr) << pagesErr.message();
  EXPECT_EQ(fromDir.writes, want);
  EXPECT_EQ(fromPages.writes, want);
  EXPECT_EQ(readFile(captured), "");
}

// Names compare as unsigned bytes, not as numbers. 1000000.jpg precedes 100001.jpg because the
// sixth character is '0' against '1', and B (0x42) precedes a (0x61). The name starting with byte
// 0xC3 comes last; compared as signed chars it would come first.
TEST_F(ImgsToPdfTest, OrdersEntriesByTheBytesOfTheirNames) {
  const std::vector<std::string> sorted = {".hidden.jpg", "000009.jpg", "000010.jpg",
                                           "1000000.jpg", "100001.jpg", "B.jpg",
                                           "a.jpg",       "~.jpg",      "\xC3\xA9.jpg"};
  std::string dir = tmp_.sub("pages");
  // Files are made last name first, so taking entries in creation order would fail. Image k
  // measures 16 + k by 24 + k, which lets the page sizes reveal a page out of place.
  for (std::size_t k = sorted.size(); k-- > 0;) {
    copyFile(img("s" + std::to_string(k) + ".jpg"), dir + "/" + sorted[k]);
  }
  std::string out = tmp_.path() + "/book.pdf";
  Bound b = bindDir(dir, out);
  ASSERT_EQ(b.err, "");
  std::string want;
  std::vector<PageWant> pages;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    want += dir + "/" + sorted[k] + "\n";
    pages.push_back({img("s" + std::to_string(k) + ".jpg"), static_cast<unsigned>(16 + k),
                     static_cast<unsigned>(24 + k), "rgb"});
  }
  EXPECT_EQ(b.out, want);
  checkPdf(out, pages, tmp_);
}

TEST_F(ImgsToPdfTest, CutShortJpegIsEmbeddedAsItIs) {
  std::string dir = tmp_.sub("pages");
  std::string whole = readFile(img("red.jpg"));
  // Three fifths of the file still include the header, which is where 1000 x 1500 comes from;
  // missing scan data does not stop the binding.
  writeFile(dir + "/000000.jpg", whole.substr(0, whole.size() * 3 / 5));
  std::string out = tmp_.path() + "/book.pdf";
  writeFile(out, "an older file");
  Bound b = bindDir(dir, out);
  ASSERT_EQ(b.err, "");
  checkPdf(out, {{dir + "/000000.jpg", 1000, 1500, "rgb"}}, tmp_, true);
}

// The failure table: the error, what was printed, and that an older output is
// left byte for byte while no temporary file stays behind.
TEST_F(ImgsToPdfTest, FailuresWriteNothing) {
  const std::string older = "%PDF-1.3 an older book\n";
  // A header that is readable but codes its three components as RGB.
  const std::string rgbCoded = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x06\x00\x05\x03", 12) +
                               std::string(
                                   "R\x11\x00G\x11\x00"
                                   "B\x11\x00",
                                   9) +
                               std::string("\xFF\xDA\x00\x02\xFF\xD9", 6);
  struct Row {
    const char* what;
    std::function<void(const std::string& dir)> setup;
    std::string dirName;  // relative to the tree; "pages" is made before setup
    std::string outName;  // relative to the tree
    std::string err;      // with {d} for the pages directory and {o} for the output
    std::vector<std::string> printed;
    BindOptions opt;
  };
  auto three = [&](const std::string& middle) {
    // middle is captured by copy because the returned function sits in the table and runs after
    // the argument is gone. rgbCoded is captured by reference and outlives the loop.
    return [&, middle](const std::string& d) {
      copyFile(img("s1.jpg"), d + "/000000.jpg");
      if (middle == "png") copyFile(img("img.png"), d + "/000001.jpg");
      if (middle == "gif") copyFile(img("img.gif"), d + "/000001.jpg");
      if (middle == "rgb") writeFile(d + "/000001.jpg", rgbCoded);
      if (middle == "dangling") fs::create_symlink(d + "/gone.jpg", d + "/000001.jpg");
      if (middle == "unreadable") {
        copyFile(img("s2.jpg"), d + "/000001.jpg");
        // Mode 0200 lets the owner write but not read. Root bypasses such bits, hence the
        // unprivileged option in the rows that depend on them.
        chmod((d + "/000001.jpg").c_str(), 0200);
      }
      if (middle == "none") copyFile(img("s2.jpg"), d + "/000001.jpg");
      copyFile(img("s3.jpg"), d + "/000002.jpg");
    };
  };
  // The list a row expects shows where the walk stops. An entry that cannot be opened ends it
  // before its path is printed, while a format error lets it go on, so all three paths appear
  // before that error is returned.
  const std::vector<std::string> all = {"000000.jpg", "000001.jpg", "000002.jpg"};
  const std::vector<std::string> first = {"000000.jpg"};
  const Row rows[] = {
      {"missing directory",
       [](const std::string&) {},
       "absent",
       "out/book.pdf",
       "open {d}: no such file or directory",
       {},
       {}},
      {"directory is a file",
       [](const std::string&) {},
       "out/book.pdf",
       "out/other.pdf",
       "open {d}: not a directory",
       {},
       {}},
      {"directory not readable",
       [](const std::string& d) { chmod(d.c_str(), 0311); },
       "pages",
       "out/book.pdf",
       "open {d}: permission denied",
       {},
       {.unprivileged = true}},
      {"entry cannot be opened",
       three("dangling"),
       "pages",
       "out/book.pdf",
       "open {d}/000001.jpg: no such file or directory",
       first,
       {}},
      {"entry not readable",
       three("unreadable"),
       "pages",
       "out/book.pdf",
       "open {d}/000001.jpg: permission denied",
       first,
       {.unprivileged = true}},
      {"PNG named .jpg",
       three("png"),
       "pages",
       "out/book.pdf",
       "invalid JPEG format: missing SOI marker",
       all,
       {}},
      {"GIF named .jpg",
       three("gif"),
       "pages",
       "out/book.pdf",
       "invalid JPEG format: missing SOI marker",
       all,
       {}},
      {"three components coded as RGB",
       three("rgb"),
       "pages",
       "out/book.pdf",
       "image JPEG buffer has unsupported color space (RGB)",
       all,
       {}},
      {"open failure after the document failed",
       [&](const std::string& d) {
         // Entry 0 already spoils the document, yet the later open failure is the error returned:
         // a document error waits for the end of the walk, an open error does not.
         copyFile(img("img.png"), d + "/000000.jpg");
         fs::create_symlink(d + "/gone.jpg", d + "/000001.jpg");
         copyFile(img("s3.jpg"), d + "/000002.jpg");
       },
       "pages",
       "out/book.pdf",
       "open {d}/000001.jpg: no such file or directory",
       first,
       {}},
      {"output directory missing",
       three("none"),
       "pages",
       "nowhere/book.pdf",
       "open {o}: no such file or directory",
       all,
       {}},
      {"document error comes before the output's",
       three("png"),
       "pages",
       "nowhere/book.pdf",
       "invalid JPEG format: missing SOI marker",
       all,
       {}},
      {"output is a directory",
       [&](const std::string& d) {
         three("none")(d);
         fs::path out = fs::path(d).parent_path() / "out/book.pdf";
         // The older file has to go before a directory can take its name, which is why the check
         // after binding also accepts a directory.
         fs::remove(out);
         fs::create_directory(out);
       },
       "pages",
       "out/book.pdf",
       "open {o}: is a directory",
       all,
       {}},
      {"output directory not writable",
       [&](const std::string& d) {
         three("none")(d);
         // The older PDF write-protected too: its owner (the test, when not root)
         // could otherwise write it in place.
         chmod((fs::path(d).parent_path() / "out/book.pdf").c_str(), 0444);
         chmod((fs::path(d).parent_path() / "out").c_str(), 0555);
       },
       "pages",
       "out/book.pdf",
       "open {o}: permission denied",
       all,
       {.unprivileged = true}},
      {"writing the output fails",
       three("none"),
       "pages",
       "out/book.pdf",
       "write {o}: file too large",
       all,
       {.fileSizeLimit = 1024}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TempDir t;
    const std::string outDir = t.sub("out");
    writeFile(outDir + "/book.pdf", older);
    r.setup(t.sub("pages"));
    const std::string d = t.path() + "/" + r.dirName;
    const std::string o = t.path() + "/" + r.outName;

    Bound b = bindDir(d, o, r.opt);
    std::string err = r.err;
    for (auto [key, value] : {std::pair{"{d}", d}, std::pair{"{o}", o}}) {
      if (auto at = err.find(key); at != std::string::npos) err.replace(at, 3, value);
    }
    EXPECT_EQ(b.err, err);
    std::string printed;
    for (const std::string& name : r.printed) printed += d + "/" + name + "\n";
    EXPECT_EQ(b.out, printed);

    // Gives back the write bit that the 0555 row took away; without it an ordinary user could not
    // delete book.pdf from the directory.
    chmod(outDir.c_str(), 0777);
    EXPECT_TRUE(readFile(outDir + "/book.pdf") == older || fs::is_directory(outDir + "/book.pdf"));
    std::vector<std::string> left = listNames(outDir);
    EXPECT_EQ(left, std::vector<std::string>{"book.pdf"});
  }
}

}  // namespace
}  // namespace imgstopdf_test
