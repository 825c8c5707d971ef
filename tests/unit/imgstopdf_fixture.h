/*
 * Binds images into a PDF in a forked child and checks the result with command-line tools.
 * ImgsToPdfTest makes the source images once per suite in lib_ and gives each test its own tmp_.
 * bindDir and bindIn hand back the error message and stdout of the binding; after that checkPdf
 * compares the written file with the expected pages, and render turns page 1 into pixels.
 */
#pragma once

// What the binding tests share: running the independent PDF tools (qpdf, pdfinfo,
// pdfimages, pdftoppm), a temporary directory, binding into a fresh output, and the
// fixture with its sample images.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "imgstopdf.h"
#include "test_files.h"
#include "vellix/pdf.h"

namespace imgstopdf_test {

namespace fs = std::filesystem;

using testfiles::readFile;
using testfiles::writeFile;

inline void copyFile(const std::string& from, const std::string& to) {
  writeFile(to, readFile(from));
}

struct Cmd {
  // The wait status from pclose, not an exit code: 0 is success, exit code 1 shows as 256, and -1
  // also covers a failed popen.
  int status;
  std::string out;
};

inline Cmd run(const std::string& cmd) {
  Cmd r{-1, {}};
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// Makes one shell word for run(); s must hold no single quote, since nothing is escaped.
inline std::string q(const std::string& s) {
  return "'" + s + "'";
}

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::vector<std::string> listNames(const std::string& dir) {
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
    // mkdtemp creates the directory with mode 0700, which would keep an unprivileged child out.
    chmod(path_.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(path_, ec)) {
      // remove_all could not empty a directory left without write or search permission. The mode
      // is restored before the iterator descends into it. Symlinks are skipped because chmod would
      // change their target.
      if (e.is_directory() && !e.is_symlink()) chmod(e.path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  std::string sub(const std::string& name) const {
    std::string p = path_ + "/" + name;
    fs::create_directories(p);
    // create_directories is subject to the umask, so the mode is set explicitly; a child running
    // as nobody needs the write permission.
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

inline std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// Runs the binding in a child process: its stdout is captured, and privileges
// and limits can be changed without touching the test process.
inline Bound bindIn(const std::function<vellix::Error()>& bind, BindOptions opt = {}) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {"pipe failed", {}};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    umask(opt.umask);
    if (opt.unprivileged && geteuid() == 0) {
      // Groups go first and the user last: after setuid the process no longer has the right to
      // change the other two.
      if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
        (void)!write(errPipe[1], "cannot drop privileges", 22);
        _exit(1);
      }
    }
    if (opt.fileSizeLimit) {
      // With the signal ignored, a write past the limit fails with EFBIG instead of killing the
      // child.
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim{opt.fileSizeLimit, opt.fileSizeLimit};
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    vellix::Error e = bind();
    const std::string& m = e.message();
    (void)!write(errPipe[1], m.data(), m.size());
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be flushed a second time.
    _exit(e ? 1 : 0);
  }
  // While the parent holds the write ends, readAll would never see end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  Bound b;
  // Both pipes are drained before waitpid, since a child blocked on a full pipe would not exit.
  // stdout goes first, so the error message has to fit in its own pipe's buffer meanwhile.
  b.out = readAll(outPipe[0]);
  b.err = readAll(errPipe[0]);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  return b;
}

inline Bound bindDir(const std::string& dir, const std::string& output, BindOptions opt = {}) {
  // The lambda runs in the child after dup2, so STDOUT_FILENO is the pipe there.
  return bindIn([&] { return vellix::ImgsToPdf(dir, output, *vellix::fdWriter(STDOUT_FILENO)); },
                opt);
}

// Source images made once by Pillow; the binding never decodes them, but the
// tools that check the result do.
class ImgsToPdfTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The twelve s*.jpg files differ in size, from 16x24 to 27x35, so swapped pages show up in
    // checkPdf.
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
  // In pixels; checkPdf expects the same numbers as the page size in millimetres, one per pixel.
  unsigned width, height;
  std::string color;  // as pdfimages names it
};

// Millimetres to points: 210 gives 595.28 and 297 gives 841.89, the A4 size that checkPdf expects
// when `pages` is empty.
inline std::string pts(unsigned mm) {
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
  // qpdf ends with a nonzero status even for warnings alone, so cut-short data are not held to it.
  if (!cutShort) {
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("No syntax or stream encoding errors found"), std::string::npos)
        << check.out;
  }
  EXPECT_NE(check.out.find("PDF Version: 1.3"), std::string::npos) << check.out;

  // The page range makes pdfinfo print a numbered size and rotation line for each page; the single
  // unnumbered line it prints otherwise would not match the patterns below.
  Cmd info = run("pdfinfo -f 1 -l 100000 " + q(pdf));
  ASSERT_EQ(info.status, 0) << info.out;
  std::vector<std::string> sizes, rots;
  for (const std::string& l : lines(info.out)) {
    int n;
    double w, h;
    if (std::sscanf(l.c_str(), "Page %d size: %lf x %lf", &n, &w, &h) == 3) {
      char b[64];
      // Printed again with two decimals so that the text can equal that of pts(), however many
      // digits pdfinfo shows.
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
    // Skips the column headings and the dashes below them. num and comp are read only to reach the
    // later columns; a kept row looks like "1 image 210x297 rgb 8 jpeg".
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
    // pdfimages counts images from 0, so page 1 is i-000.jpg; index and page agree because one
    // image per page is expected above.
    std::snprintf(name, sizeof name, "-%03zu.jpg", i);
    // EXPECT_TRUE on a comparison keeps whole JPEG files out of the failure message.
    EXPECT_TRUE(readFile(prefix + name) == readFile(pages[i].source))
        << "image of page " << i + 1 << " differs from " << pages[i].source;
  }
}

// Renders page 1 and reads the PPM's pixels.
struct Raster {
  int width = 0, height = 0;
  std::string rgb;
};

inline Raster render(const std::string& pdf, int dpi, const TempDir& tmp) {
  std::string prefix = tmp.path() + "/render";
  // -singlefile leaves the page number out of the name, so the result is render.ppm; another call
  // with the same tmp overwrites it.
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
  // %n gives the offset just past maxval and is not counted in sscanf's result of 3. One
  // whitespace byte follows: with the header "P6 85 110 255", consumed is 13 and the pixels start
  // at 14.
  r.rgb = ppm.substr(static_cast<std::size_t>(consumed) + 1);
  return r;
}

}  // namespace imgstopdf_test
