#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vellix {

// When an attempt whose request went out has stalled: nothing received for a whole
// window, or so few bytes over the window that the answer only trickles. Pure
// bookkeeping: the caller passes the times and counts in.

// A trickle is under this many bytes a second over a whole window, on any line: far
// below any real line, even shared by every transfer in flight (32 × 64 B/s is 16 kbit/s).
inline constexpr double kTrickleFloor = 64;
// Once the host's delivery rate is known, and the answers to it leave room on the line,
// a trickle is under that rate / kTrickleShare, but never above kTrickleCap: at most a
// few kilobytes a second, whatever the line.
inline constexpr double kTrickleShare = 256;
inline constexpr double kTrickleCap = 2048;
// "Leave room": all the host's attempts together received under this share of what
// the line delivers over the window. Where they fill the line, a slow answer is waiting
// its turn behind the others.
inline constexpr double kLineRoom = 0.25;

// The bytes received over the last window, from marks of a running total taken a
// quarter window apart: over() spans between one and one and a quarter windows.
class ByteWindow {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ByteWindow(std::chrono::milliseconds window) : window_(window) {}

  // Notes the running total at `now`; starts the watch at the first call.
  void note(Clock::time_point now, std::uint64_t total);
  // What arrived since the newest mark at least a window old; nullopt until a whole
  // window has been watched.
  std::optional<std::uint64_t> over(Clock::time_point now, std::uint64_t total) const;
  std::chrono::milliseconds window() const { return window_; }

 private:
  struct Mark {
    Clock::time_point at;
    std::uint64_t total;
  };
  std::chrono::milliseconds window_;
  std::deque<Mark> marks_;
};

struct StallFacts {
  std::chrono::milliseconds window{};  // always given: the attempt's (stallWindow)
  std::chrono::steady_clock::duration sinceByte{};  // since its latest byte, or its request
  std::optional<std::uint64_t> bytes;      // the attempt's over the last window
  std::optional<std::uint64_t> hostBytes;  // all attempts to its host, the same span
  std::optional<double> lineRate;          // the host's delivery rate, bytes a second
};

// The rate under which the attempt trickles, bytes a second.
double trickleFloor(const StallFacts& facts);

// "" while the attempt is fine; else the cause: "stalled: no data received for 60s",
// "stalled: under 64 bytes/s for 60s".
std::string stallCause(const StallFacts& facts);

// The window of an attempt: `full` for a transfer that has not stalled before, a third
// of it for one that has. The server had one whole window; a retry that stalls again
// for a third of it is the same fault, and five full windows would hold a page for
// over five minutes.
std::chrono::milliseconds stallWindow(std::chrono::milliseconds full, int stallsBefore);

}  // namespace vellix
