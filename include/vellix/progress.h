#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vellix {

// Receives the events of a book download. The default does nothing; the command
// shows them on a terminal. Called from the driver thread only.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void pagesFound(std::size_t /*count*/) {}
  virtual void pageViewRead() {}
  virtual void imageDone() {}
  // The image just done is an earlier run's copy, confirmed current by the site.
  virtual void imageReused() {}
  virtual void bytesReceived(std::uint64_t /*bytes*/) {}
  virtual void retried() {}
  // The run has begun to read the book's thumbnails page.
  virtual void findingPages() {}
  // A site throttles the run (on), or none does any more (off).
  virtual void throttled(bool /*on*/) {}
  // While throttled: the next request of the refused kind goes out at `at`.
  virtual void nextTry(std::chrono::steady_clock::time_point /*at*/) {}
  // The resume journal holds `count` pages, of this run and of earlier ones: the same
  // command run again resumes from them.
  virtual void pagesKept(std::size_t /*count*/) {}
  // The book's PDF is written: `pdfPath`, `bytes` long.
  virtual void saved(const std::string& /*pdfPath*/, std::uint64_t /*bytes*/) {}
  // Time passed with nothing else to tell (about once a second while the run waits).
  virtual void tick() {}
  // A log line follows on a stream that may share the terminal: what is drawn goes,
  // and comes back with the next event.
  virtual void aboutToLog() {}
  // Removes whatever the display drew, before the final lines are written.
  virtual void finish() {}
  // The line that closes the run on the display's terminal, after the final lines: what
  // was made after a PDF, the pages kept after a failure; empty for none.
  virtual std::string closingLine() const { return {}; }
};

// A live display on `fd` when it is a terminal; otherwise one that shows nothing.
// No live line is drawn either when the log lines, on `logFd` (-1: none), go to a pipe
// or a socket: through `| cat` or `| tee` they may reach the same terminal by another
// route, later than the display is drawn, which would then break them up. On a
// terminal the closing line is given either way, and a Ctrl-C with pages kept says so
// there.
std::unique_ptr<Progress> makeTerminalProgress(int fd, int logFd);

}  // namespace vellix
