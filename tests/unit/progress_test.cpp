/*
 * Checks the wording of the progress line and of the line that closes a run, and when the display
 * draws, clears or keeps still. Most tests feed events to a display that draws into a list of
 * strings and takes its time from a clock moved by hand, so every interval is exact and nothing
 * sleeps. An event adds to the counts at once but often reaches the screen only with a later
 * frame, so the order of events and clock steps decides what the last write holds. The last tests
 * use a real pseudo-terminal and pipes to see where a line may be drawn at all.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/progress_display.h"

namespace {

using namespace std::chrono_literals;
using vellix::ProgressCounts;

// Keeps each write as an entry of its own, so that the number of entries is the number of frames
// and clears.
class CaptureWriter : public vellix::Writer {
 public:
  void write(std::string_view bytes) override { writes.emplace_back(bytes); }
  std::vector<std::string> writes;
};

// Back to the first column, then the terminal's sequence to erase the whole line. Each frame
// starts with it, and on its own it removes the line.
constexpr std::string_view kClear = "\r\x1b[2K";

TEST(HumanUnits, BytesAndDurations) {
  // A value that would round to 1024.0 moves up a unit: 1048575 bytes read 1.0 MiB, not 1024.0
  // KiB. The last row is the largest 64-bit count.
  const std::vector<std::pair<std::uint64_t, std::string>> bytes = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1.0 MiB"},
      {10 * 1048576ull + 104858, "10.1 MiB"},
      {3ull << 30, "3.0 GiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& [n, want] : bytes) EXPECT_EQ(vellix::humanBytes(n), want) << n;

  // Seconds are rounded before they are split up, so 59.6 gives 1:00 and not 0:60. Negative and
  // infinite times have no sensible reading and become dashes.
  const std::vector<std::pair<double, std::string>> durations = {
      {0, "0:00"},       {7.4, "0:07"}, {59.6, "1:00"},    {754, "12:34"},
      {3723, "1:02:03"}, {-1, "--"},    {1.0 / 0.0, "--"},
  };
  for (const auto& [s, want] : durations) EXPECT_EQ(vellix::humanDuration(s), want) << s;
}

TEST(ProgressLine, AllFieldsWhenThereIsRoom) {
  ProgressCounts c{40, 12, 10, 3355443, 0};
  EXPECT_EQ(vellix::formatProgressLine(c, 1153434, 25, 200),
            "pages 40  read 12/40  images 10/40  3.2 MiB  1.1 MiB/s  left 0:25");
  // Retries, like reused pages below, take up room only once there are any. An unknown time left
  // keeps its place as dashes.
  c.retries = 2;
  EXPECT_EQ(vellix::formatProgressLine(c, 0, std::nullopt, 200),
            "pages 40  read 12/40  images 10/40  3.2 MiB  0 B/s  left --  retries 2");
  c.imagesReused = 7;
  EXPECT_EQ(vellix::formatProgressLine(c, 0, std::nullopt, 200),
            "pages 40  read 12/40  images 10/40  3.2 MiB  0 B/s  left --  reused 7  retries 2");
}

TEST(ProgressLine, FitsAnyWidthKeepingTheImageCountLongest) {
  const ProgressCounts c{1234, 1200, 1100, 987654321, 17};
  for (int width = 0; width <= 120; ++width) {
    const std::string line = vellix::formatProgressLine(c, 5e6, 3700, width);
    // The line stays a column short of the width. At widths 0 and 1 that leaves nothing, so the
    // line must be empty.
    EXPECT_LE(line.size(), static_cast<std::size_t>(std::max(0, width - 1))) << width;
    if (width > 20) {
      EXPECT_NE(line.find("images 1100/1234"), std::string::npos) << width;
    }
  }
  // Narrowing drops the rate first, then the page count.
  const std::string full = vellix::formatProgressLine(c, 5e6, 3700, 200);
  // With a width equal to the full line's length there is room for one character less, just enough
  // to force the first field out.
  const std::string less = vellix::formatProgressLine(c, 5e6, 3700, static_cast<int>(full.size()));
  EXPECT_EQ(less.find("/s"), std::string::npos);
  EXPECT_NE(less.find("pages 1234"), std::string::npos);
}

// The function returned points back at this object, so the clock has to outlive the display; the
// tests declare it first for that reason.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  vellix::ProgressDisplay::Clock fn() {
    return [this] { return now; };
  }
};

TEST(ProgressDisplay, RedrawsAtMostTenTimesASecond) {
  FakeClock clock;
  auto out = std::make_shared<CaptureWriter>();
  vellix::ProgressDisplay d(out, clock.fn(), [] { return 100; });

  // The thumbnails page downloads before the book's size is known, while log lines
  // still go to the same terminal: nothing is drawn yet.
  d.bytesReceived(100);
  EXPECT_TRUE(out->writes.empty());

  d.pagesFound(3);
  ASSERT_EQ(out->writes.size(), 1u);  // shown at once when the size is known
  EXPECT_EQ(out->writes[0].substr(0, kClear.size()), kClear);
  EXPECT_NE(out->writes[0].find("images 0/3"), std::string::npos);

  // Events within the interval are counted without being drawn.
  for (int k = 0; k < 5000; ++k) d.bytesReceived(1);
  d.imageDone();
  clock.now += 99ms;
  d.bytesReceived(1);
  EXPECT_EQ(out->writes.size(), 1u);

  // This completes 100 ms since the first frame, so the next event draws. The frame shows all that
  // was held back: 100 + 5000 + 1 bytes are 5.0 KiB.
  clock.now += 1ms;
  d.pageViewRead();
  ASSERT_EQ(out->writes.size(), 2u);
  EXPECT_NE(out->writes[1].find("read 1/3  images 1/3  5.0 KiB"), std::string::npos)
      << out->writes[1];
  EXPECT_EQ(out->writes[1].find('\n'), std::string::npos);

  // A steady stream of events over two seconds gives about twenty frames.
  for (int ms = 0; ms < 2000; ++ms) {
    clock.now += 1ms;
    d.bytesReceived(10);
  }
  // Two seconds hold twenty intervals of 100 ms; one frame fewer is allowed for.
  EXPECT_GE(out->writes.size(), 2u + 19u);
  EXPECT_LE(out->writes.size(), 2u + 20u);
}

TEST(ProgressDisplay, RateRetriesAndTimeLeft) {
  FakeClock clock;
  auto out = std::make_shared<CaptureWriter>();
  vellix::ProgressDisplay d(out, clock.fn(), [] { return 200; });
  d.pagesFound(10);
  clock.now += 2s;
  for (int k = 0; k < 5; ++k) d.pageViewRead();  // first one draws
  for (int k = 0; k < 5; ++k) d.imageDone();
  d.retried();
  // The events since the last frame are counted but not shown, so the clock must pass the interval
  // before the next event can draw them.
  clock.now += 100ms;
  d.bytesReceived(2 * 1048576 + 104858);  // over 2.1 s
  const std::string& last = out->writes.back();
  // Half the work in 2.1 s leaves 2.1 s; 2.1 MiB over 2.1 s is 1.0 MiB/s.
  EXPECT_NE(last.find("read 5/10  images 5/10  2.1 MiB  1.0 MiB/s  left 0:02  retries 1"),
            std::string::npos)
      << last;
}

TEST(ProgressDisplay, TimeLeftFollowsTheSlowerHalf) {
  FakeClock clock;
  auto out = std::make_shared<CaptureWriter>();
  vellix::ProgressDisplay d(out, clock.fn(), [] { return 200; });
  d.pagesFound(10);
  clock.now += 10s;
  // Every page view is read but only two images are in: eight more take 40 s at
  // the pace the images have kept, not the moment the page views suggest.
  for (int k = 0; k < 10; ++k) d.pageViewRead();
  d.imageDone();
  clock.now += 1s;
  d.imageDone();
  EXPECT_NE(out->writes.back().find("images 2/10"), std::string::npos) << out->writes.back();
  // Two images in 11 s are 5.5 s each, so the eight missing ones take 44 s. The page views, all
  // read, would leave nothing to wait for.
  EXPECT_NE(out->writes.back().find("left 0:44"), std::string::npos) << out->writes.back();
}

TEST(ProgressDisplay, RateLeavesOutBytesFromBeforeTheStart) {
  FakeClock clock;
  auto out = std::make_shared<CaptureWriter>();
  vellix::ProgressDisplay d(out, clock.fn(), [] { return 200; });
  d.bytesReceived(1048576);  // the thumbnails page
  clock.now += 1s;
  d.pagesFound(4);
  clock.now += 1s;
  d.bytesReceived(1024);
  // The total includes the first megabyte, but the rate counts only the 1024 bytes that came in
  // the one second since the pages were found.
  EXPECT_NE(out->writes.back().find("1.0 MiB  1.0 KiB/s"), std::string::npos) << out->writes.back();
}

TEST(ProgressDisplay, FinishClearsOnceAndStopsDrawing) {
  FakeClock clock;
  auto out = std::make_shared<CaptureWriter>();
  vellix::ProgressDisplay d(out, clock.fn(), [] { return 80; });
  d.finish();
  EXPECT_TRUE(out->writes.empty());  // nothing drawn, nothing to clear

  vellix::ProgressDisplay e(out, clock.fn(), [] { return 80; });
  e.pagesFound(1);
  e.finish();
  e.finish();
  clock.now += 1s;
  // Late events may still arrive after the end; they must not bring the line back. The two writes
  // are the first frame and a single clear.
  e.imageDone();
  ASSERT_EQ(out->writes.size(), 2u);
  EXPECT_EQ(out->writes[1], kClear);
}

TEST(ProgressDisplay, ShowsWhatTheRunWaitsFor) {
  FakeClock clock;
  auto out = std::make_shared<CaptureWriter>();
  vellix::ProgressDisplay d(out, clock.fn(), [] { return 200; });
  // Cuts off the clearing sequence each frame starts with, leaving the text alone.
  auto last = [&] { return out->writes.back().substr(kClear.size()); };

  d.findingPages();
  ASSERT_EQ(out->writes.size(), 1u);
  EXPECT_EQ(last(), "finding pages");
  clock.now += 3s;
  d.tick();  // nothing else happens: the clock alone moves on
  // The wait is named with its age once it has lasted a while; the frame drawn at the start had no
  // such field.
  EXPECT_EQ(last(), "finding pages  thumbnails page 0:03");

  // A log line takes the terminal: the line goes at once, and only once.
  d.aboutToLog();
  ASSERT_EQ(out->writes.size(), 3u);
  EXPECT_EQ(out->writes.back(), kClear);
  d.aboutToLog();
  EXPECT_EQ(out->writes.size(), 3u);

  d.pagesFound(5);
  ASSERT_EQ(out->writes.size(), 4u) << "back at once";
  EXPECT_EQ(last().find("pages 5  read 0/5  images 0/5"), 0u) << last();
  clock.now += 2400ms;
  d.tick();
  // The wait is counted afresh from the moment the pages were found, and the page view named is
  // the first one not yet read.
  EXPECT_NE(last().find("page view 1 0:02"), std::string::npos) << last();
  clock.now += 1s;
  d.pageViewRead();
  // Reading that page view ends its wait, and the next one has only just begun.
  EXPECT_EQ(last().find("page view"), std::string::npos) << last();

  d.throttled(true);  // shown at once, within the redraw interval too
  EXPECT_NE(last().find("  throttled"), std::string::npos) << last();
  d.throttled(false);
  EXPECT_EQ(last().find("throttled"), std::string::npos) << last();
  d.finish();
  EXPECT_EQ(out->writes.back(), kClear);
}

std::string readAvailable(int fd) {
  std::string got;
  char buf[4096];
  // Reading ends once nothing has arrived for 200 ms, or at once when the other end is closed and
  // empty. An empty result thus means silence, not a read that came too early.
  pollfd pfd{fd, POLLIN, 0};
  while (::poll(&pfd, 1, 200) > 0 && (pfd.revents & POLLIN)) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(ClosingLine, SaysWhatWasMadeOrKept) {
  const struct {
    std::string line, want;
  } cases[] = {
      {vellix::savedLine("out/bbb_0003.pdf", 40, 12897485, 23.4, 0, 0),
       "Saved out/bbb_0003.pdf: 40 pages, 12.3 MiB in 0:23"},
      {vellix::savedLine("bbb_0003.pdf", 1, 2048, 0.2, 1, 0.2),  // a blink is no throttling
       "Saved bbb_0003.pdf: 1 page, 2.0 KiB in 0:00, 1 retry"},
      {vellix::savedLine("b.pdf", 600, 3ull << 30, 3723, 12, 65),
       "Saved b.pdf: 600 pages, 3.0 GiB in 1:02:03, 12 retries, throttled for 1:05"},
      {vellix::keptLine(39, 40), "39 of 40 pages kept; the same command resumes the download"},
  };
  // The numbers after the path are pages, bytes, seconds, retries and seconds throttled. One page
  // and one retry are put in the singular, and no retries or a throttling of a fraction of a
  // second are left out.
  for (const auto& c : cases) EXPECT_EQ(c.line, c.want);
}

// The line closing a run follows what the run did: the PDF with its time and the time
// throttled, the pages kept for a rerun, or nothing.
TEST(ProgressDisplay, ClosingLineAfterTheRun) {
  FakeClock clock;
  auto out = std::make_shared<CaptureWriter>();
  vellix::ProgressDisplay saved(out, clock.fn(), [] { return 100; });
  saved.findingPages();
  saved.pagesKept(1);  // an earlier run's
  clock.now += 2s;
  saved.pagesFound(3);
  EXPECT_EQ(saved.closingLine(), "1 of 3 pages kept; the same command resumes the download");
  saved.imageDone();
  // The number is the total kept so far, not an addition: calls with 1, 2 and 3 end at 3 of 3.
  saved.pagesKept(2);
  saved.throttled(true);
  clock.now += 10s;
  saved.throttled(false);
  saved.retried();
  saved.imageDone();
  saved.imageDone();
  saved.pagesKept(3);
  EXPECT_EQ(saved.closingLine(), "3 of 3 pages kept; the same command resumes the download");
  clock.now += 3s;
  saved.saved("out/b.pdf", 5000);
  saved.finish();
  // The time runs from findingPages, not from pagesFound: 2 + 10 + 3 = 15 s, of which 10 were
  // throttled. Once the book is saved, this line takes the place of the one about kept pages.
  EXPECT_EQ(saved.closingLine(), "Saved out/b.pdf: 3 pages, 4.9 KiB in 0:15, 1 retry, throttled "
                                 "for 0:10");

  vellix::ProgressDisplay notJournaled(out, clock.fn(), [] { return 100; }, false);
  notJournaled.pagesFound(3);
  notJournaled.imageDone();
  // A finished image does not count as kept; without a pagesKept call there is nothing to say, and
  // a call with zero, below, gives the same.
  EXPECT_EQ(notJournaled.closingLine(), "") << "nothing a rerun would resume from";
  vellix::ProgressDisplay nothingYet(out, clock.fn(), [] { return 100; }, false);
  nothingYet.pagesKept(0);
  nothingYet.pagesFound(3);
  EXPECT_EQ(nothingYet.closingLine(), "");
}

TEST(ProgressDisplay, CountsDownWhileThrottledAndGuessesNoTimeLeft) {
  FakeClock clock;
  auto out = std::make_shared<CaptureWriter>();
  vellix::ProgressDisplay d(out, clock.fn(), [] { return 200; });
  d.pagesFound(10);
  for (int k = 0; k < 10; ++k) d.pageViewRead();
  clock.now += 1s;
  d.imageDone();
  clock.now += 1s;
  d.imageDone();
  // Two images in two seconds make a second each, so eight remain for eight seconds.
  EXPECT_NE(out->writes.back().find("left 0:08"), std::string::npos) << out->writes.back();

  d.throttled(true);
  d.nextTry(clock.now + 3500ms);
  // Each step is added to the one before. The seconds left are rounded up: 3.5 shows as 4, then
  // 2.9 as 3, 1.9 as 2 and 0.9 as 1. After the last step the moment is 0.1 s past, so the
  // countdown gives way to "asking again".
  const std::pair<std::chrono::milliseconds, const char*> frames[] = {
      {0ms, "left --  throttled, next try in 0:04"},
      {600ms, "left --  throttled, next try in 0:03"},
      {1000ms, "left --  throttled, next try in 0:02"},
      {1000ms, "left --  throttled, next try in 0:01"},
      {1000ms, "left --  throttled, asking again"},
  };
  for (const auto& [step, want] : frames) {
    clock.now += step;
    d.tick();
    EXPECT_NE(out->writes.back().find(want), std::string::npos) << out->writes.back();
  }
  d.throttled(false);
  // Throttling over, no image for as long again as the images took: still no guess.
  clock.now += 2s;
  d.tick();
  EXPECT_NE(out->writes.back().find("left --"), std::string::npos) << out->writes.back();
  EXPECT_EQ(out->writes.back().find("throttled"), std::string::npos) << out->writes.back();
  clock.now += 100ms;
  // A new image gives a pace to reckon with again, so the guess returns.
  d.imageDone();
  EXPECT_EQ(out->writes.back().find("left --"), std::string::npos) << out->writes.back();
}

TEST(TerminalProgress, DrawsOnAPseudoTerminalWithinItsWidth) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  winsize ws{};
  ws.ws_col = 40;
  ws.ws_row = 24;
  // The display draws on the slave side, so the width is set there; what it draws is read back
  // from the master.
  ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &ws), 0);

  // The log lines to a file, a device or the terminal itself reach no terminal later.
  const int logFd = ::open("/dev/null", O_WRONLY);
  auto p = vellix::makeTerminalProgress(slave, logFd);
  p->pagesFound(3);
  p->pageViewRead();
  p->imageDone();
  p->finish();
  const std::string got = readAvailable(master);
  ::close(logFd);

  ASSERT_EQ(got.substr(0, kClear.size()), kClear) << got;
  ASSERT_GE(got.size(), 2 * kClear.size());
  EXPECT_EQ(got.substr(got.size() - kClear.size()), kClear);  // cleared at the end
  // What lies between the first and the last clear is the drawn line. Its first frame comes from
  // pagesFound, hence no images done yet.
  const std::string line = got.substr(kClear.size(), got.size() - 2 * kClear.size());
  EXPECT_NE(line.find("images 0/3"), std::string::npos) << line;
  EXPECT_LE(line.size(), 39u) << line;

  // Log lines into a pipe may be copied onto the same terminal at any later moment.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto piped = vellix::makeTerminalProgress(slave, fds[1]);
  piped->pagesFound(3);
  piped->imageDone();
  piped->finish();
  // The slave is still a terminal, yet nothing is drawn, since a log line copied there later could
  // land in the middle of the progress line.
  EXPECT_EQ(readAvailable(master), "");
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(slave);
  ::close(master);
}

// With output going to a pipe, no event may leave a byte in it, not even the clearing sequence
// from finish.
TEST(TerminalProgress, ShowsNothingWhenNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto p = vellix::makeTerminalProgress(fds[1], -1);
  p->pagesFound(3);
  p->pageViewRead();
  p->bytesReceived(100);
  p->imageDone();
  p->retried();
  p->finish();
  ::close(fds[1]);
  EXPECT_EQ(readAvailable(fds[0]), "");
  ::close(fds[0]);
}

}  // namespace
