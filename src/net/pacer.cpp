#include "net/pacer.h"

#include <algorithm>

namespace vellix {

using std::chrono::duration;

void ImagePacer::roundTrip(Clock::duration rtt) {
  if (rtt <= Clock::duration::zero()) return;
  if (!minRtt_ || rtt < *minRtt_) minRtt_ = rtt;
}

void ImagePacer::started(Id id, Clock::time_point now) {
  viewTicket_ = false;
  InFlight f;
  f.last = now;
  inFlight_[id] = f;
}

void ImagePacer::sized(Id id, std::int64_t contentLength) {
  auto it = inFlight_.find(id);
  if (it != inFlight_.end() && contentLength >= 0) it->second.expected = contentLength;
}

void ImagePacer::received(Id id, std::size_t bytes, Clock::time_point now) {
  auto it = inFlight_.find(id);
  if (it == inFlight_.end()) return;
  InFlight& f = it->second;
  f.received += static_cast<std::int64_t>(bytes);
  f.last = now;
  total_ += bytes;
  if (!f.flowing) {
    f.flowing = true;
    f.first = now;
    f.totalAtFirstPiece = total_;
  }
  // The first burst came in at once: the rate is measured from after it. A burst is
  // what one turn of the loop reads, several TLS records perhaps, the first of which
  // may have been arriving for long before it was complete.
  if (now - f.first < kBurst) f.totalAtFirst = total_;
}

void ImagePacer::ended(Id id, bool delivered, Clock::time_point now) {
  auto it = inFlight_.find(id);
  if (it == inFlight_.end()) return;
  InFlight f = it->second;
  inFlight_.erase(it);
  if (!delivered) return;
  deliveredBytes_ += static_cast<std::uint64_t>(f.received);
  ++deliveredCount_;
  if (!f.flowing) return;
  // Everything that arrived, for any image, while this one was arriving: the line's
  // rate whenever this image kept it busy.
  std::uint64_t bytes = total_ - f.totalAtFirst;
  // An image that came in one burst says only that the line is fast: count it from
  // after its first piece, over at least a millisecond.
  if (bytes == 0) bytes = total_ - f.totalAtFirstPiece;
  if (bytes == 0) return;
  double seconds = std::max(duration<double>(now - f.first).count(), 1e-3);
  rates_.push_back(static_cast<double>(bytes) / seconds);
  if (rates_.size() > kRateSamples) rates_.pop_front();
}

double ImagePacer::meanDelivered() const {
  return deliveredCount_ ? static_cast<double>(deliveredBytes_) / static_cast<double>(deliveredCount_)
                         : 0;
}

std::optional<double> ImagePacer::rate() const {
  if (rates_.empty()) return std::nullopt;
  return *std::max_element(rates_.begin(), rates_.end());
}

std::optional<double> ImagePacer::window() const {
  std::optional<double> r = rate();
  if (!r || !minRtt_) return std::nullopt;
  return *r * duration<double>(*minRtt_).count();
}

double ImagePacer::outstanding(Clock::time_point now) const {
  std::optional<double> w = window();
  double unknown = deliveredCount_ ? meanDelivered() : w.value_or(0);
  double sum = 0;
  for (const auto& [id, f] : inFlight_) {
    if (minRtt_ && now > f.last && now - f.last > kIdleRoundTrips * *minRtt_) continue;
    double expected = f.expected >= 0 ? static_cast<double>(f.expected) : unknown;
    sum += std::max(0.0, expected - static_cast<double>(f.received));
  }
  return sum;
}

std::optional<ImagePacer::Clock::time_point> ImagePacer::releaseAt(Clock::time_point now,
                                                                  bool pageViewsInFlight) const {
  if (!pageViewsInFlight || !lastView_ || !minRtt_) return std::nullopt;
  // Only while the line has room for one more image anyway: a full line needs every
  // image as soon as the window allows.
  std::optional<double> w = window();
  if (!w || outstanding(now) + meanDelivered() >= *w) return std::nullopt;
  return *lastView_ + *minRtt_ / 4;
}

std::optional<ImagePacer::Clock::time_point> ImagePacer::nextIdle(Clock::time_point now) const {
  if (!minRtt_) return std::nullopt;
  std::optional<Clock::time_point> out;
  for (const auto& [id, f] : inFlight_) {
    Clock::time_point at = f.last + kIdleRoundTrips * *minRtt_;
    if (at > now && (!out || at < *out)) out = at;
  }
  return out;
}

bool ImagePacer::mayStart(Clock::time_point now, bool pageViewsInFlight) const {
  if (std::optional<Clock::time_point> at = releaseAt(now, pageViewsInFlight); at && now < *at) {
    return false;
  }
  if (inFlight_.empty()) return true;
  std::optional<double> w = window();
  if (!w) return true;
  if (outstanding(now) < kGain * *w) return true;
  std::optional<Clock::time_point> ride = rideAt(now);
  return ride && now >= *ride;
}

bool ImagePacer::slowerThanImages() const {
  std::optional<double> w = window();
  return deliveredCount_ > 0 && w && meanDelivered() > kLockstepImages * *w;
}

void ImagePacer::viewStep(Clock::duration step) {
  viewSteps_.push_back(step);
  if (viewSteps_.size() > kViewSamples) viewSteps_.pop_front();
}

bool ImagePacer::lineSlowerThanImages() const {
  std::optional<double> w = window();
  std::optional<double> r = rate();
  if (rates_.size() < kRateSamples || deliveredCount_ == 0 || !w || !r) return false;
  const double image = meanDelivered();
  if (image <= kApartImages * *w) return false;
  const duration<double> onLine(image / *r);
  if (onLine < kSlowImage) return false;
  if (viewSteps_.size() < kViewSamples) return false;
  std::vector<Clock::duration> steps(viewSteps_.begin(), viewSteps_.end());
  std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
  const duration<double> wait = steps[steps.size() / 2] - *minRtt_;
  return wait > onLine / 2;
}

std::optional<ImagePacer::Clock::time_point> ImagePacer::rideAt(Clock::time_point now) const {
  if (!viewTicket_ || !lastView_ || deliveredCount_ == 0) return std::nullopt;
  const Clock::time_point from = *lastView_ + kRideGap;
  if (now > from + kBehindView) return std::nullopt;
  std::optional<double> w = window();
  if (!w) return std::nullopt;
  if (!slowerThanImages() || outstanding(now) >= kGain * *w + meanDelivered()) {
    return std::nullopt;
  }
  return from;
}

std::optional<ImagePacer::Clock::time_point> quietUntil(ImagePacer::Clock::time_point now,
                                                        const std::vector<ViewInFlight>& views) {
  using namespace std::chrono;
  // A spell shorter than this saves no wake-up worth having: at 100 Mbit/s a quarter of
  // a millisecond is about three TLS records, what one wake-up reads anyway.
  constexpr auto kShortest = microseconds(250);
  ImagePacer::Clock::time_point until = now + kQuietSpell;
  for (const ViewInFlight& v : views) {
    if (!v.sent || v.answered || !v.minRtt) return std::nullopt;
    until = std::min(until, v.sentAt + *v.minRtt * 3 / 4);
  }
  if (until - now < kShortest) return std::nullopt;
  return until;
}

}  // namespace vellix
