#pragma once

// The terminal progress display, with its clock and output injectable for tests.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vellix/logger.h"
#include "vellix/progress.h"

namespace vellix {

struct ProgressCounts {
  std::size_t pagesFound = 0;
  std::size_t pageViewsRead = 0;
  std::size_t imagesDone = 0;
  std::uint64_t bytes = 0;
  std::size_t retries = 0;
  std::size_t imagesReused = 0;  // of imagesDone: confirmed copies of an earlier run
  bool throttled = false;        // a site asks the run to slow down
  // While throttled: the whole seconds to the next try; nothing once it is due.
  std::optional<long long> nextTrySeconds = std::nullopt;
  bool finding = false;          // the thumbnails page is being read
  // Seconds the run has waited for the page it reads (the thumbnails page before the
  // pages are found, else the next page view); shown once it is long enough to matter.
  double pageWaitSeconds = 0;
};

// From this long on, the line says which page the run waits for.
constexpr double kShowPageWaitSeconds = 2;

// "0 B", "1023 B", "1.0 KiB", "12.3 MiB", ... (binary units, one decimal).
std::string humanBytes(std::uint64_t bytes);
// "0:07", "12:34", "1:02:03"; negative or non-finite values give "--".
std::string humanDuration(double seconds);

// The line that closes a run whose PDF is written: its path, pages, size and time, and
// the retries and the time throttled where there were any.
std::string savedLine(const std::string& pdfPath, std::size_t pages, std::uint64_t bytes,
                      double seconds, std::size_t retries, double throttledSeconds);
// The line that closes a run that ended early with `kept` of `pages` pages kept.
std::string keptLine(std::size_t kept, std::size_t pages);

// The status line without any control characters, at most width - 1 columns wide so
// the cursor never reaches the last column (where some terminals wrap). Fields that
// do not fit are left out, least useful first. `secondsLeft` empty shows as "--".
std::string formatProgressLine(const ProgressCounts& counts, double bytesPerSecond,
                               std::optional<double> secondsLeft, int width);

class ProgressDisplay final : public Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Width = std::function<int()>;
  static constexpr std::chrono::milliseconds kRedrawInterval{100};
  // Rate is measured over about this much recent time.
  static constexpr std::chrono::seconds kRateWindow{5};

  // `live`: the status line is drawn (else only the closing line is given).
  // `noteOnInterrupt`: a Ctrl-C with pages kept says so on `out` (see interruptnote.h).
  ProgressDisplay(std::shared_ptr<Writer> out, Clock clock, Width width, bool live = true,
                  bool noteOnInterrupt = false);
  ~ProgressDisplay() override;

  void pagesFound(std::size_t count) override;
  void pageViewRead() override;
  void imageDone() override;
  void imageReused() override;
  void bytesReceived(std::uint64_t bytes) override;
  void retried() override;
  void findingPages() override;
  void throttled(bool on) override;
  void nextTry(std::chrono::steady_clock::time_point at) override;
  void pagesKept(std::size_t count) override;
  void saved(const std::string& pdfPath, std::uint64_t bytes) override;
  void tick() override;
  void aboutToLog() override;
  void finish() override;
  std::string closingLine() const override;

 private:
  void changed();
  void updateInterruptNote();
  double throttledSeconds(std::chrono::steady_clock::time_point now) const;

  std::shared_ptr<Writer> out_;
  Clock clock_;
  Width width_;
  ProgressCounts counts_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::optional<std::chrono::steady_clock::time_point> lastDraw_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
  bool finished_ = false;
  bool shown_ = false;
  bool drawn_ = false;  // a line stands on the terminal now
  // Since when the run waits for the page it reads.
  std::chrono::steady_clock::time_point pageSince_{};
  bool live_ = true;
  bool noteOnInterrupt_ = false;
  // The pages the resume journal holds, when there is one.
  std::optional<std::size_t> kept_;
  std::optional<std::chrono::steady_clock::time_point> runStart_;  // finding pages
  std::optional<std::chrono::steady_clock::time_point> lastImage_;
  std::optional<std::chrono::steady_clock::time_point> throttledSince_;
  std::chrono::steady_clock::duration throttledBefore_{};  // throttlings that ended
  std::optional<std::chrono::steady_clock::time_point> nextTry_;
  std::string pdfPath_;
  std::uint64_t pdfBytes_ = 0;
  double runSeconds_ = 0;  // to the PDF written
  double throttledTotal_ = 0;
};

}  // namespace vellix
