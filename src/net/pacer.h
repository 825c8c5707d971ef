#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vellix {

// Paces one host's images: the image bytes asked for and not yet received stay under
// kGain bandwidth-delay products (two), so that the line stays full while a page view's
// answer finds only a short queue in front of it. The product is estimated from the run itself: the
// delivery rate seen while images arrive (the best of the recent samples) times the
// shortest round trip seen. Until both are known nothing is held back. Pure bookkeeping:
// the caller passes the times in.
class ImagePacer {
 public:
  using Id = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  // Outstanding image bytes may reach this many windows before no further image starts:
  // above one, as each new request needs a round trip before its bytes flow, and the
  // window comes from the shortest round trip, which on a path with jitter is well under
  // the usual one. With a quarter over one, a line slower than the images are large
  // idled between images there. Twice is what TCP's own BBR keeps in flight for the
  // same reason.
  static constexpr double kGain = 2.0;
  // Delivery-rate samples kept for the maximum: one per image delivered, so ten images
  // back. Enough that one image slowed by a page view's answer or a lost segment does not
  // set the rate (the maximum skips it), few enough that a line that slows down is
  // followed within a few images (at 200 pages, about 5 % of the run).
  static constexpr std::size_t kRateSamples = 10;
  // An image that has seen no byte for this many shortest round trips is not on the line
  // (the server is slow to answer it) and holds no room. Four: a flowing image may wait
  // a round trip behind a page view's answer and another behind a lost segment's
  // retransmission, with jitter on top; under that an answer merely delayed would free
  // room the image still needs.
  static constexpr int kIdleRoundTrips = 4;
  // "Right behind a page view's request": from kRideGap after it, for kBehindView. The
  // gap makes the server's answer to the view go out first also where the image travels
  // on another connection, which the line might take first otherwise.
  static constexpr auto kRideGap = std::chrono::milliseconds(1);
  static constexpr auto kBehindView = std::chrono::milliseconds(2);
  // Images ride behind page views only where one is more than this many windows: with
  // less, the window alone keeps the line fuller than lockstep with the chain does.
  static constexpr double kLockstepImages = 1.75;
  // Image bytes read this close to an image's first ones belong to its first burst: one
  // turn's reads come microseconds apart, and half a millisecond of a 10 Mbit/s line is
  // 600 bytes, so only the backlog is left out of the rate (bench/README.md, "The exact
  // proxy, ...": counted, it made that line look 1.37 times faster).
  static constexpr auto kBurst = std::chrono::microseconds(500);

  // A request was answered `rtt` after it was sent (any kind of transfer).
  void roundTrip(Clock::duration rtt);

  void started(Id id, Clock::time_point now);
  // The answer announced this many body bytes.
  void sized(Id id, std::int64_t contentLength);
  void received(Id id, std::size_t bytes, Clock::time_point now);
  // The image's attempt ended; a delivered one yields a rate sample and a size.
  void ended(Id id, bool delivered, Clock::time_point now);

  // A page view's request went out.
  void pageViewSent(Clock::time_point now) {
    lastView_ = now;
    viewTicket_ = true;
  }

  // May one more image start now? With page views in flight and room on the line, an
  // image waits until a quarter of a round trip after the latest page view was asked for,
  // so that its bytes arrive just behind that page view's answer and are in before the
  // next page view's request goes out. Any later (half a round trip, say), they overlap
  // that request on a path with jitter, where packets kept in order wait behind the ones
  // ahead of them. On a line slower than the images are large, one image may also start
  // right behind each page view's request, with up to an image more in flight than kGain
  // windows: its bytes then queue on the line behind that page view's answer,
  // and the next answer finds only what is left of it, so the chain and the line keep
  // in step instead of each answer waiting behind an image asked for just before it.
  // "Slower than the images are large": an image is more than kLockstepImages windows.
  bool mayStart(Clock::time_point now, bool pageViewsInFlight = false) const;
  // When an image held for the chain's sake (a quarter round trip after the latest page
  // view, see mayStart) may start; nullopt when none is held: no page view in flight,
  // the window not known yet, or a line with no room for another image anyway, which
  // needs each image as soon as the window allows.
  std::optional<Clock::time_point> releaseAt(Clock::time_point now, bool pageViewsInFlight) const;
  // When an image may ride behind the latest page view (see mayStart); nullopt when none
  // may.
  std::optional<Clock::time_point> rideAt(Clock::time_point now) const;
  // The next time an image in flight turns idle and stops holding room; nullopt for none.
  std::optional<Clock::time_point> nextIdle(Clock::time_point now) const;

  // A page view that shared the images' connection (over HTTP/1.x, their line) took
  // `step` from being given out to its whole answer.
  void viewStep(Clock::duration step);

  // Whether the line is measured slower than the images need, so that a page view's
  // answer on their connection (or beside them on the line) waits behind about an
  // image. All of:
  // - an image is more than kApartImages windows (its bytes take longer on the line than
  //   a round trip), judged once kRateSamples images have come in: before that, TCP's
  //   slow start makes any line look slow;
  // - an image takes at least kSlowImage on the line at the measured rate. On loopback
  //   the round trip is a few microseconds, so any image is many windows there; what
  //   tells a slow line from it is the time the bytes take;
  // - the page views measure the wait: the median of the latest kViewSamples steps of
  //   those beside the images is more than a round trip plus half an image's
  //   time on the line. A server that is merely slow to send its images (a loaded test
  //   site, a trickle) answers the page views at once, and a line in slow start holds
  //   no queue in front of them.
  // Measured so on a 40 ms path: at 10 Mbit/s an image of 81 KB is 1.4-1.5 windows and
  // 60 ms, the page views wait 45-50 ms; without a rate limit 0.2 windows and 8 ms. The
  // loopback test suites: up to 1.7 windows, but at most 3.1 ms on the line.
  static constexpr double kApartImages = 1.0;
  static constexpr auto kSlowImage = std::chrono::milliseconds(40);
  static constexpr std::size_t kViewSamples = 5;
  bool lineSlowerThanImages() const;

  // The shortest round trip seen; nullopt before any.
  std::optional<Clock::duration> minRoundTrip() const { return minRtt_; }

  // Bytes of the images in flight not received yet; an image whose size is not known yet
  // counts as the mean of those delivered (as a whole window before any).
  double outstanding(Clock::time_point now) const;
  // Rate × shortest round trip; nullopt until both are known.
  std::optional<double> window() const;
  // Best recent delivery rate, bytes per second.
  std::optional<double> rate() const;

 private:
  // The mean size of the images delivered; 0 before any.
  double meanDelivered() const;
  // Whether the line is slower than the images are large (an image is more than
  // kLockstepImages windows).
  bool slowerThanImages() const;

  struct InFlight {
    std::int64_t expected = -1;
    std::int64_t received = 0;
    bool flowing = false;
    Clock::time_point first;  // its first bytes
    Clock::time_point last;   // asked for, or its latest bytes
    std::uint64_t totalAtFirst = 0;       // all image bytes in, at the end of its first burst
    std::uint64_t totalAtFirstPiece = 0;  // ... and at its first piece
  };

  std::unordered_map<Id, InFlight> inFlight_;
  std::uint64_t total_ = 0;  // image bytes received, all images
  std::optional<Clock::duration> minRtt_;
  std::deque<double> rates_;
  std::deque<Clock::duration> viewSteps_;  // the latest kViewSamples, oldest first
  std::uint64_t deliveredBytes_ = 0;
  std::uint64_t deliveredCount_ = 0;
  std::optional<Clock::time_point> lastView_;
  bool viewTicket_ = false;  // no image has started since the latest page view
};

// A page view in flight, as the loop's wake-ups see it.
struct ViewInFlight {
  bool sent = false;      // its request went out
  bool answered = false;  // its answer began to arrive
  ImagePacer::Clock::time_point sentAt;
  std::optional<ImagePacer::Clock::duration> minRtt;  // of its host
};

// Until when the loop may leave arriving image bytes in the socket buffers, so that it
// reads them in larger pieces instead of waking for every few kilobytes: at most
// kQuietSpell, and never past the moment a page view's answer could arrive (three
// quarters of its host's shortest round trip after its request went out). nullopt when
// a page view may need the loop now, or the spell would be too short to matter.
inline constexpr auto kQuietSpell = std::chrono::milliseconds(2);
std::optional<ImagePacer::Clock::time_point> quietUntil(ImagePacer::Clock::time_point now,
                                                        const std::vector<ViewInFlight>& views);

}  // namespace vellix
