/*
 * Judges from times and byte counts whether an attempt has stalled. stallCause() tests for silence
 * first, then compares the bytes over the window with trickleFloor(), which can rise with the
 * host's line rate.
 */
#include "net/stallrule.h"

#include <algorithm>
#include <cmath>

namespace vellix {
namespace {

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

void ByteWindow::note(Clock::time_point now, std::uint64_t total) {
  if (marks_.empty() || now - marks_.back().at >= window_ / 4) marks_.push_back({now, total});
  // One mark at least a window old is all the span needs.
  while (marks_.size() > 1 && marks_[1].at <= now - window_) marks_.pop_front();
}

std::optional<std::uint64_t> ByteWindow::over(Clock::time_point now, std::uint64_t total) const {
  if (marks_.empty() || now - marks_.front().at < window_) return std::nullopt;
  // A total below the mark's counts as 0 instead of wrapping round.
  return total - std::min(total, marks_.front().total);
}

double trickleFloor(const StallFacts& f) {
  if (!f.lineRate || *f.lineRate <= 0 || !f.hostBytes) return kTrickleFloor;
  double seconds = std::chrono::duration<double>(f.window).count();
  if (static_cast<double>(*f.hostBytes) >= kLineRoom * *f.lineRate * seconds) {
    return kTrickleFloor;
  }
  // A rate of 256000 bytes/s gives 1000; 1000000 would give 3906 and is held to 2048.
  return std::clamp(*f.lineRate / kTrickleShare, kTrickleFloor, kTrickleCap);
}

std::string stallCause(const StallFacts& f) {
  if (f.sinceByte >= f.window) return "stalled: no data received for " + durationText(f.window);
  // No count until a whole window has been watched, so a trickle cannot be judged yet.
  if (!f.bytes) return "";
  double floor = trickleFloor(f);
  double seconds = std::chrono::duration<double>(f.window).count();
  if (static_cast<double>(*f.bytes) >= floor * seconds) return "";
  return "stalled: under " + std::to_string(std::llround(floor)) + " bytes/s for " +
         durationText(f.window);
}

std::chrono::milliseconds stallWindow(std::chrono::milliseconds full, int stallsBefore) {
  return stallsBefore > 0 ? full / 3 : full;
}

}  // namespace vellix
