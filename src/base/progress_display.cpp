#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/progress_display.h"

#include "base/interruptnote.h"

namespace vellix {

namespace {

// Moves to the start of the line and erases it.
constexpr std::string_view kClearLine = "\r\x1b[2K";

int terminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

std::string humanBytes(std::uint64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Round first so 1048575 bytes reads "1.0 MiB", not "1024.0 KiB".
  while (std::round(v * 10) / 10 >= 1024 && unit + 1 < kUnits.size()) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

std::string humanDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e9) return "--";
  const auto total = static_cast<long long>(std::llround(seconds));
  const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  char buf[48];
  if (h > 0)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", m, s);
  return buf;
}

std::string savedLine(const std::string& pdfPath, std::size_t pages, std::uint64_t bytes,
                      double seconds, std::size_t retries, double throttledSeconds) {
  std::string line = "Saved " + pdfPath + ": " + std::to_string(pages) +
                     (pages == 1 ? " page, " : " pages, ") + humanBytes(bytes) + " in " +
                     humanDuration(seconds);
  if (retries > 0) line += ", " + std::to_string(retries) + (retries == 1 ? " retry" : " retries");
  if (throttledSeconds >= 0.5) line += ", throttled for " + humanDuration(throttledSeconds);
  return line;
}

std::string keptLine(std::size_t kept, std::size_t pages) {
  return std::to_string(kept) + " of " + std::to_string(pages) + " pages kept; the same " +
         "command resumes the download";
}

namespace {

struct Field {
  std::string text;
  int keep;  // higher stays longer when space runs out
};

// While the thumbnails page is read: that, and how long it has taken once that matters.
std::vector<Field> findingFields(const ProgressCounts& c) {
  std::vector<Field> fields{{"finding pages", 6}};
  if (c.pageWaitSeconds >= kShowPageWaitSeconds) {
    fields.push_back({"thumbnails page " + humanDuration(c.pageWaitSeconds), 5});
  }
  return fields;
}

// Once the pages are found: how far the page views and the images are, and the pace.
std::vector<Field> downloadFields(const ProgressCounts& c, double bytesPerSecond,
                                  std::optional<double> secondsLeft) {
  const std::string total = std::to_string(c.pagesFound);
  std::vector<Field> fields{
      {"pages " + total, 2},
      {"read " + std::to_string(c.pageViewsRead) + "/" + total, 5},
      {"images " + std::to_string(c.imagesDone) + "/" + total, 6},
      {humanBytes(c.bytes), 3},
      {humanBytes(static_cast<std::uint64_t>(std::max(0.0, bytesPerSecond))) + "/s", 1},
      {"left " + (secondsLeft ? humanDuration(*secondsLeft) : std::string("--")), 4},
  };
  if (c.imagesReused > 0) fields.push_back({"reused " + std::to_string(c.imagesReused), 4});
  return fields;
}

std::string throttledText(const ProgressCounts& c) {
  if (!c.nextTrySeconds) return "throttled, asking again";
  return "throttled, next try in " + humanDuration(static_cast<double>(*c.nextTrySeconds));
}

// Whether the line names the page view the run waits for: once the pages are found, a
// page view is left, and the wait is long enough to matter.
bool showsPageViewWait(const ProgressCounts& c) {
  return !c.finding && c.pageWaitSeconds >= kShowPageWaitSeconds &&
         c.pageViewsRead < c.pagesFound;
}

std::string joinFields(const std::vector<Field>& fields) {
  std::string line;
  for (const Field& f : fields) {
    if (!line.empty()) line += "  ";
    line += f.text;
  }
  return line;
}

// The fields joined, leaving out the least useful ones until the line fits in `room`
// columns; the last one left is cut.
std::string fitFields(std::vector<Field> fields, std::size_t room) {
  std::string line = joinFields(fields);
  while (line.size() > room && fields.size() > 1) {
    const auto leastUseful = [](const Field& a, const Field& b) { return a.keep < b.keep; };
    fields.erase(std::min_element(fields.begin(), fields.end(), leastUseful));
    line = joinFields(fields);
  }
  if (line.size() > room) line.resize(room);
  return line;
}

}  // namespace

std::string formatProgressLine(const ProgressCounts& c, double bytesPerSecond,
                               std::optional<double> secondsLeft, int width) {
  std::vector<Field> fields =
      c.finding ? findingFields(c) : downloadFields(c, bytesPerSecond, secondsLeft);
  if (c.retries > 0) fields.push_back({"retries " + std::to_string(c.retries), 3});
  if (c.throttled) fields.push_back({throttledText(c), 5});
  if (showsPageViewWait(c)) {
    fields.push_back(
        {"page view " + std::to_string(c.pageViewsRead + 1) + " " + humanDuration(c.pageWaitSeconds),
         4});
  }
  return fitFields(std::move(fields), width > 1 ? static_cast<std::size_t>(width - 1) : 0);
}

ProgressDisplay::ProgressDisplay(std::shared_ptr<Writer> out, Clock clock, Width width, bool live,
                                 bool noteOnInterrupt)
    : out_(std::move(out)),
      clock_(std::move(clock)),
      width_(std::move(width)),
      live_(live),
      noteOnInterrupt_(noteOnInterrupt) {}

ProgressDisplay::~ProgressDisplay() {
  if (noteOnInterrupt_) clearInterruptNote();
}

void ProgressDisplay::findingPages() {
  if (!runStart_) runStart_ = clock_();
  counts_.finding = true;
  shown_ = true;
  pageSince_ = clock_();
  changed();
}
void ProgressDisplay::pagesFound(std::size_t count) {
  counts_.pagesFound = count;
  counts_.finding = false;
  shown_ = true;
  // The rate and the time left count from the downloads on.
  start_.reset();
  samples_.clear();
  pageSince_ = clock_();
  updateInterruptNote();
  changed();
}
void ProgressDisplay::pageViewRead() {
  ++counts_.pageViewsRead;
  pageSince_ = clock_();
  changed();
}
void ProgressDisplay::throttled(bool on) {
  const auto now = clock_();
  if (on && !throttledSince_) throttledSince_ = now;
  if (!on && throttledSince_) {
    throttledBefore_ += now - *throttledSince_;
    throttledSince_.reset();
  }
  if (!on) nextTry_.reset();
  counts_.throttled = on;
  // Shown at once, not at the next redraw.
  lastDraw_.reset();
  changed();
}
void ProgressDisplay::nextTry(std::chrono::steady_clock::time_point at) {
  nextTry_ = at;
  lastDraw_.reset();
  changed();
}
void ProgressDisplay::pagesKept(std::size_t count) {
  kept_ = count;
  updateInterruptNote();
}
void ProgressDisplay::saved(const std::string& pdfPath, std::uint64_t bytes) {
  const auto now = clock_();
  pdfPath_ = pdfPath;
  pdfBytes_ = bytes;
  runSeconds_ = runStart_ ? std::chrono::duration<double>(now - *runStart_).count() : 0;
  throttledTotal_ = throttledSeconds(now);
  // Nothing is left to resume.
  kept_.reset();
  if (noteOnInterrupt_) clearInterruptNote();
}
double ProgressDisplay::throttledSeconds(std::chrono::steady_clock::time_point now) const {
  auto d = throttledBefore_;
  if (throttledSince_) d += now - *throttledSince_;
  return std::chrono::duration<double>(d).count();
}
void ProgressDisplay::tick() {
  changed();
}
void ProgressDisplay::aboutToLog() {
  if (drawn_ && !finished_) out_->write(kClearLine);
  drawn_ = false;
  lastDraw_.reset();
}
void ProgressDisplay::imageDone() {
  ++counts_.imagesDone;
  lastImage_ = clock_();
  changed();
}
void ProgressDisplay::updateInterruptNote() {
  // Before the pages are found there is no book to count them against.
  if (!noteOnInterrupt_ || !kept_ || *kept_ == 0 || counts_.pagesFound == 0) return;
  // In place of the status line, where one is drawn; the log lines end with theirs.
  setInterruptNote(std::string(live_ ? kClearLine : "") +
                   keptLine(std::min(*kept_, counts_.pagesFound), counts_.pagesFound) + "\n");
}
void ProgressDisplay::imageReused() {
  ++counts_.imagesReused;
  changed();
}
void ProgressDisplay::bytesReceived(std::uint64_t bytes) {
  counts_.bytes += bytes;
  changed();
}
void ProgressDisplay::retried() {
  ++counts_.retries;
  changed();
}

// Events may come thousands of times a second; the line is redrawn only when the
// last drawing is at least kRedrawInterval old.
void ProgressDisplay::changed() {
  // Nothing is drawn before the run begins to find the pages: the log lines written up
  // to then share the terminal and would run into the status line (later ones clear it
  // first, see aboutToLog).
  if (finished_ || !shown_ || !live_) return;
  const auto now = clock_();
  if (!start_) {
    // Bytes that came before the display started (the thumbnails page) are not part
    // of the rate it shows.
    start_ = now;
    samples_.emplace_back(now, counts_.bytes);
  }
  if (lastDraw_ && now - *lastDraw_ < kRedrawInterval) return;
  lastDraw_ = now;
  counts_.pageWaitSeconds = std::chrono::duration<double>(now - pageSince_).count();

  samples_.emplace_back(now, counts_.bytes);
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
  const double windowSeconds = std::chrono::duration<double>(now - samples_.front().first).count();
  const double rate =
      windowSeconds > 0
          ? static_cast<double>(counts_.bytes - samples_.front().second) / windowSeconds
          : 0.0;

  // The page views are read one after another while the images arrive alongside;
  // the run ends when the slower of the two is through, each going at its own pace.
  std::optional<double> left;
  const double pages = static_cast<double>(counts_.pagesFound);
  const double elapsed = std::chrono::duration<double>(now - *start_).count();
  auto remaining = [&](std::size_t doneCount) -> std::optional<double> {
    const double done = static_cast<double>(doneCount);
    if (done <= 0) return std::nullopt;
    return elapsed * (pages - std::min(done, pages)) / done;
  };
  // No image arrives while the run is throttled, nor while the latest is long overdue
  // (three times the pace the images have kept, and at least the rate's window): the
  // pace so far says nothing of then.
  bool imagesComing = !counts_.throttled;
  if (lastImage_ && counts_.imagesDone > 0) {
    const auto pace = (*lastImage_ - *start_) / static_cast<long>(counts_.imagesDone);
    imagesComing =
        imagesComing &&
        now - *lastImage_ <= std::max<std::chrono::steady_clock::duration>(3 * pace, kRateWindow);
  }
  if (pages > 0 && elapsed > 0 && imagesComing) {
    std::optional<double> views = remaining(counts_.pageViewsRead);
    std::optional<double> images = remaining(counts_.imagesDone);
    if (views && images) left = std::max(*views, *images);
  }
  counts_.nextTrySeconds.reset();
  if (nextTry_ && *nextTry_ > now) {
    counts_.nextTrySeconds = std::chrono::ceil<std::chrono::seconds>(*nextTry_ - now).count();
  }

  std::string frame(kClearLine);
  frame += formatProgressLine(counts_, rate, left, width_());
  out_->write(frame);
  drawn_ = true;
}

void ProgressDisplay::finish() {
  if (finished_) return;
  finished_ = true;
  if (drawn_) out_->write(kClearLine);
}

std::string ProgressDisplay::closingLine() const {
  if (!pdfPath_.empty()) {
    return savedLine(pdfPath_, counts_.pagesFound, pdfBytes_, runSeconds_, counts_.retries,
                     throttledTotal_);
  }
  if (kept_ && *kept_ > 0 && counts_.pagesFound > 0) {
    return keptLine(std::min(*kept_, counts_.pagesFound), counts_.pagesFound);
  }
  return {};
}

std::unique_ptr<Progress> makeTerminalProgress(int fd, int logFd) {
  if (::isatty(fd) != 1) return std::make_unique<Progress>();
  struct stat st {};
  const bool logPiped = logFd >= 0 && ::fstat(logFd, &st) == 0 &&
                        (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  return std::make_unique<ProgressDisplay>(
      fdWriter(fd), [] { return std::chrono::steady_clock::now(); },
      [fd] { return terminalWidth(fd); }, !logPiped, true);
}

}  // namespace vellix
