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

  ProgressDisplay(std::shared_ptr<Writer> out, Clock clock, Width width);

  void pagesFound(std::size_t count) override;
  void pageViewRead() override;
  void imageDone() override;
  void imageReused() override;
  void bytesReceived(std::uint64_t bytes) override;
  void retried() override;
  void findingPages() override;
  void throttled(bool on) override;
  void tick() override;
  void aboutToLog() override;
  void finish() override;

 private:
  void changed();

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
};

}  // namespace vellix
