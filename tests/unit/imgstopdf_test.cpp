// Binding whole directories, checked with independent PDF tools (qpdf,
// pdfinfo, pdfimages, pdftoppm) rather than with the writer's own view.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vellix/pdf.h"

#include "sha256.h"

#include "test_files.h"

namespace {

namespace fs = std::filesystem;

using testfiles::readFile;
using testfiles::writeFile;

void copyFile(const std::string& from, const std::string& to) {
  writeFile(to, readFile(from));
}

struct Cmd {
  int status;
  std::string out;
};

Cmd run(const std::string& cmd) {
  Cmd r{-1, {}};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

std::string q(const std::string& s) {
  return "'" + s + "'";
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh directory tree that others can traverse, so a child without
// privileges can still reach the files it is meant to reach.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vellix-bind-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(path_, ec)) {
      if (e.is_directory() && !e.is_symlink()) chmod(e.path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  std::string sub(const std::string& name) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(p);
    chmod(p.c_str(), 0777);
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct BindOptions {
  bool unprivileged = false;  // run as nobody when the test runs as root
  rlim_t fileSizeLimit = 0;   // 0: none
  mode_t umask = 022;
};

struct Bound {
  std::string err;  // message, empty on success
  std::string out;  // what was written on stdout
};

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs the binding in a child process: its stdout is captured, and privileges
// and limits can be changed without touching the test process.
Bound bindIn(const std::function<vellix::Error()>& bind, BindOptions opt = {}) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {"pipe failed", {}};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    umask(opt.umask);
    if (opt.unprivileged && geteuid() == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        (void)!write(errPipe[1], "cannot drop privileges", 22);
        _exit(1);
      }
    }
    if (opt.fileSizeLimit) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{opt.fileSizeLimit, opt.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    vellix::Error e = bind();
    const std::string& m = e.message();
    (void)!write(errPipe[1], m.data(), m.size());
    _exit(e ? 1 : 0);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  Bound b;
  b.out = readAll(outPipe[0]);
  b.err = readAll(errPipe[0]);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  return b;
}

Bound bindDir(const std::string& dir, const std::string& output, BindOptions opt = {}) {
  return bindIn([&] { return vellix::ImgsToPdf(dir, output, *vellix::fdWriter(STDOUT_FILENO)); },
                opt);
}

// Source images made once by Pillow; the binding never decodes them, but the
// tools that check the result do.
class ImgsToPdfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lib_ = new TempDir();
    const char* script = R"PY(
import sys
from PIL import Image
d = sys.argv[1]
Image.new('RGB', (1000, 1500), (220, 20, 20)).save(d + '/red.jpg', quality=90)
Image.new('L', (2000, 1000), 128).save(d + '/grey.jpg')
Image.new('CMYK', (300, 200), (0, 200, 200, 0)).save(d + '/cmyk.jpg')
Image.new('RGB', (210, 297), (20, 20, 220)).save(d + '/a4.jpg')
Image.new('RGB', (10, 10)).save(d + '/img.png')
Image.new('RGB', (10, 10)).save(d + '/img.gif')
for i in range(12):
    Image.new('RGB', (16 + i, 24 + i), (i * 20, 90, 0)).save(d + '/s%d.jpg' % i)
)PY";
    writeFile(lib_->path() + "/make.py", script);
    Cmd c = run(q(VELLIX_PYTHON) + " " + q(lib_->path() + "/make.py") + " " + q(lib_->path()));
    ASSERT_EQ(c.status, 0) << "making test images needs python3-pil: " << c.out;
  }
  static void TearDownTestSuite() {
    delete lib_;
    lib_ = nullptr;
  }
  static std::string img(const std::string& name) { return lib_->path() + "/" + name; }

  static TempDir* lib_;
  TempDir tmp_;
};
TempDir* ImgsToPdfTest::lib_ = nullptr;

struct PageWant {
  std::string source;  // file whose bytes the page's image must be
  unsigned width, height;
  std::string color;  // as pdfimages names it
};

std::string pts(unsigned mm) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", mm * 72.0 / 25.4);
  return b;
}

// The structural checks every written file must pass.
// `cutShort`: the image data are known to end early; qpdf then may only
// complain about decoding them.
void checkPdf(const std::string& pdf, const std::vector<PageWant>& pages, const TempDir& tmp,
              bool cutShort = false) {
  Cmd check = run("qpdf --check " + q(pdf));
  std::string complaints;
  for (const std::string& l : lines(check.out)) {
    if (cutShort && (l.find("invalid jpeg data") != std::string::npos ||
                     l.find("re-processed without filtering") != std::string::npos ||
                     l.find("succeeded with warnings") != std::string::npos)) {
      continue;
    }
    if (l.find("WARNING") != std::string::npos || l.find("ERROR") != std::string::npos ||
        l.find("damaged") != std::string::npos) {
      complaints += l + "\n";
    }
  }
  EXPECT_EQ(complaints, "") << check.out;
  if (!cutShort) {
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos)
        << check.out;
  }
  EXPECT_NE(check.out.find("PDF Version: 1.3"), std::string::npos) << check.out;

  Cmd info = run("pdfinfo -f 1 -l 100000 " + q(pdf));
  ASSERT_EQ(info.status, 0) << info.out;
  std::vector<std::string> sizes, rots;
  for (const std::string& l : lines(info.out)) {
    int n;
    double w, h;
    if (std::sscanf(l.c_str(), "Page %d size: %lf x %lf", &n, &w, &h) == 3) {
      char b[64];
      std::snprintf(b, sizeof b, "%.2f x %.2f", w, h);
      sizes.push_back(b);
    }
    int rot;
    if (std::sscanf(l.c_str(), "Page %d rot: %d", &n, &rot) == 2)
      rots.push_back(std::to_string(rot));
  }
  std::vector<std::string> wantSizes;
  for (const PageWant& p : pages) wantSizes.push_back(pts(p.width) + " x " + pts(p.height));
  if (pages.empty()) wantSizes.push_back("595.28 x 841.89");
  EXPECT_EQ(sizes, wantSizes) << info.out;
  EXPECT_EQ(rots, std::vector<std::string>(wantSizes.size(), "0")) << info.out;

  Cmd list = run("pdfimages -list " + q(pdf));
  ASSERT_EQ(list.status, 0) << list.out;
  std::vector<std::string> got, want;
  for (const std::string& l : lines(list.out)) {
    std::istringstream row(l);
    std::string page, num, type, w, h, color, comp, bpc, enc;
    if (!(row >> page >> num >> type >> w >> h >> color >> comp >> bpc >> enc)) continue;
    if (page == "page" || page[0] == '-') continue;
    got.push_back(page + " " + type + " " + w + "x" + h + " " + color + " " + bpc + " " + enc);
  }
  for (std::size_t i = 0; i < pages.size(); ++i) {
    want.push_back(std::to_string(i + 1) + " image " + std::to_string(pages[i].width) + "x" +
                   std::to_string(pages[i].height) + " " + pages[i].color + " 8 jpeg");
  }
  EXPECT_EQ(got, want) << list.out;

  // DCT streams come out as .jpg files unchanged: each must be its page file.
  std::string prefix = tmp.sub("extracted-" + fs::path(pdf).stem().string()) + "/i";
  Cmd ex = run("pdfimages -j " + q(pdf) + " " + q(prefix));
  ASSERT_EQ(ex.status, 0) << ex.out;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "-%03zu.jpg", i);
    EXPECT_TRUE(readFile(prefix + name) == readFile(pages[i].source))
        << "image of page " << i + 1 << " differs from " << pages[i].source;
  }
}

// Renders page 1 and reads the PPM's pixels.
struct Raster {
  int width = 0, height = 0;
  std::string rgb;
};

Raster render(const std::string& pdf, int dpi, const TempDir& tmp) {
  std::string prefix = tmp.path() + "/render";
  Cmd c = run("pdftoppm -r " + std::to_string(dpi) + " -f 1 -l 1 -singlefile " + q(pdf) + " " +
              q(prefix));
  EXPECT_EQ(c.status, 0) << c.out;
  std::string ppm = readFile(prefix + ".ppm");
  Raster r;
  int maxval = 0, consumed = 0;
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &r.width, &r.height, &maxval, &consumed) != 3) {
    ADD_FAILURE() << "no PPM from pdftoppm";
    return r;
  }
  r.rgb = ppm.substr(static_cast<std::size_t>(consumed) + 1);
  return r;
}

TEST_F(ImgsToPdfTest, BindsEveryImageLosslesslyInOrder) {
  std::string dir = tmp_.sub("pages");
  copyFile(img("red.jpg"), dir + "/000000.jpg");
  copyFile(img("grey.jpg"), dir + "/000001.jpg");
  copyFile(img("cmyk.jpg"), dir + "/000002.jpg");
  fs::create_directory(dir + "/000003");
  writeFile(dir + "/000004.txt", "not an image\n");
  copyFile(img("a4.jpg"), dir + "/000005.jpg");
  std::string out = tmp_.sub("out") + "/book.pdf";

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
  EXPECT_NE(raw.find("/MediaBox [0 0 2834.65 4251.97]"), std::string::npos);
  EXPECT_NE(raw.find("/MediaBox [0 0 5669.29 2834.65]"), std::string::npos);
  // The A4-sized page has a box of its own besides the page tree's.
  const std::size_t a4Box = raw.find("/MediaBox [0 0 595.28 841.89]");
  EXPECT_NE(raw.find("/MediaBox [0 0 595.28 841.89]", a4Box + 1), std::string::npos);
  EXPECT_NE(raw.find("/DeviceCMYK /Decode [1 0 1 0 1 0 1 0]"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listNames(fs::path(out).parent_path()), std::vector<std::string>{"book.pdf"});

  // The image covers the page to its edges: every pixel of page 1 is red.
  Raster r = render(out, 2, tmp_);
  EXPECT_NEAR(r.width, 2834.65 / 36, 1);
  EXPECT_NEAR(r.height, 4251.97 / 36, 1);
  ASSERT_EQ(r.rgb.size(), static_cast<std::size_t>(r.width * r.height * 3));
  int notRed = 0;
  for (std::size_t i = 0; i < r.rgb.size(); i += 3) {
    auto R = static_cast<unsigned char>(r.rgb[i]), G = static_cast<unsigned char>(r.rgb[i + 1]);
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
  EXPECT_EQ(raw.find("/MediaBox [0 0 595.28 841.89]"),
            raw.rfind("/MediaBox"));  // only the page tree's
  EXPECT_NE(raw.find("/Contents "), std::string::npos);
  EXPECT_NE(raw.find("/Filter /FlateDecode"), std::string::npos);
}

TEST_F(ImgsToPdfTest, EmptyFileIsPrintedButGivesNoPage) {
  std::string dir = tmp_.sub("pages");
  copyFile(img("s1.jpg"), dir + "/000000.jpg");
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

TEST_F(ImgsToPdfTest, OrdersEntriesByTheBytesOfTheirNames) {
  const std::vector<std::string> sorted = {".hidden.jpg", "000009.jpg", "000010.jpg",
                                           "1000000.jpg", "100001.jpg", "B.jpg",
                                           "a.jpg",       "~.jpg",      "\xC3\xA9.jpg"};
  std::string dir = tmp_.sub("pages");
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
    return [&, middle](const std::string& d) {
      copyFile(img("s1.jpg"), d + "/000000.jpg");
      if (middle == "png") copyFile(img("img.png"), d + "/000001.jpg");
      if (middle == "gif") copyFile(img("img.gif"), d + "/000001.jpg");
      if (middle == "rgb") writeFile(d + "/000001.jpg", rgbCoded);
      if (middle == "dangling") fs::create_symlink(d + "/gone.jpg", d + "/000001.jpg");
      if (middle == "unreadable") {
        copyFile(img("s2.jpg"), d + "/000001.jpg");
        chmod((d + "/000001.jpg").c_str(), 0200);
      }
      if (middle == "none") copyFile(img("s2.jpg"), d + "/000001.jpg");
      copyFile(img("s3.jpg"), d + "/000002.jpg");
    };
  };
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

    chmod(outDir.c_str(), 0777);
    EXPECT_TRUE(readFile(outDir + "/book.pdf") == older || fs::is_directory(outDir + "/book.pdf"));
    std::vector<std::string> left = listNames(outDir);
    EXPECT_EQ(left, std::vector<std::string>{"book.pdf"});
  }
}

}  // namespace

namespace {

// The pages a run fetched, bound as they arrived: a page damaged, replaced or lost in
// the working directory since then fails the book, naming the page; a stray file there
// is not bound.
TEST_F(ImgsToPdfTest, BindPagesBindsExactlyWhatArrived) {
  const std::string older = "%PDF-1.3 an older book\n";
  struct Row {
    const char* what;
    std::function<void(const std::string& page2)> damage;
    std::string err;  // with {p} for the second page's file
    int printed;      // paths printed before the end
  };
  const Row rows[] = {
      {"intact, beside a stray file", [](const std::string& p) {
         writeFile(fs::path(p).parent_path().string() + "/000001.jpg.part", "stray");
       }, "", 3},
      {"a byte changed", [](const std::string& p) {
         std::string b = readFile(p);
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x55);
         writeFile(p, b);
       }, "page 2 of 3: page file {p} changed since its download", 2},
      {"cut short", [](const std::string& p) { writeFile(p, readFile(p).substr(0, 200)); },
       "page 2 of 3: page file {p} changed since its download", 2},
      {"replaced by another page", [](const std::string& p) { copyFile(img("s7.jpg"), p); },
       "page 2 of 3: page file {p} changed since its download", 2},
      {"emptied", [](const std::string& p) { writeFile(p, ""); },
       "page 2 of 3: page file {p} changed since its download: its image header cannot be read",
       2},
      {"deleted", [](const std::string& p) { fs::remove(p); },
       "page 2 of 3: open {p}: no such file or directory", 1},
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
