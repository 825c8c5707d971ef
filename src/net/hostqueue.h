#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/pacer.h"

namespace vellix {

// Which waiting transfers of each host may be handed to libcurl now. Pure bookkeeping:
// it knows transfers only by their ids and never touches the network.
//
// Rules, per host: page views go ahead of images; at most `limit` transfers in flight,
// a limit that halves after each throttle answer (429, 502, 503, 504: see throttle.h)
// and grows back by one with each image delivered; while the host throttles a kind of request (see throttle.h), one of that
// kind at a time, none before the site's pause has passed; over HTTP/1.x (or before the host has answered at all) at most one
// transfer per connection, and images leave one connection free for page views; and
// images wait while the host's pacer says their bytes in flight fill the line. It also
// says where the page views go (chainApart) and what receive buffer the host's
// connections get (receiveWindow).
class HostQueue {
 public:
  using Id = std::uint64_t;
  enum class Kind { PageView, Image };
  struct Limits {
    int transfersPerHost = 32;
    int connectionsPerHost = 8;
  };

  explicit HostQueue(Limits limits);

  // Queues a transfer: a page view behind the waiting page views, an image at the end.
  void push(const std::string& host, Id id, Kind kind);

  // Takes a transfer out of the queue before `next` gave it out; false when it was not
  // waiting there.
  bool remove(const std::string& host, Id id);

  // The next transfer of `host` that may start now, counted in flight from here on;
  // false when none may.
  bool next(const std::string& host, Id& id,
            ImagePacer::Clock::time_point now = ImagePacer::Clock::time_point::max());

  // The earliest time, over all hosts, at which a waiting transfer may start with no
  // socket event: the end of a throttle pause, or the pacer's (the end of a hold for the
  // chain's sake, an image turning idle).
  std::optional<ImagePacer::Clock::time_point> releaseAt(ImagePacer::Clock::time_point now) const;

  // A transfer that `next` gave out has ended its attempt. `status` is its answer (0 for
  // none); `delivered` says an image arrived whole.
  void ended(const std::string& host, Id id, Kind kind, long status, bool delivered,
             ImagePacer::Clock::time_point now);

  // The host's pacer, told of round trips and image bytes as they arrive; stays valid
  // until clear().
  ImagePacer& pacer(const std::string& host) { return hostOf(host).pacer; }

  // The hosts with transfers waiting.
  std::vector<std::string> waitingHosts() const;

  // What an answer of the host, to a transfer of this kind, said about its protocol. An
  // HTTP/1.x answer to a page view while the page views go apart (chainApart) comes from
  // their own connection and says nothing of the host; nor does one to an image once the
  // host is known to multiplex.
  void learnedProtocol(const std::string& host, bool multiplexed, Kind from = Kind::Image);

  // Whether an answer of the host has said whether it multiplexes.
  bool protocolKnown(const std::string& host) const;

  // A connection to the host lost packets.
  void sawLoss(const std::string& host);

  // Whether the host's page views go on a connection of their own, away from the
  // multiplexed one that carries its images: on a lossy path a lost image segment holds
  // back the page view's answer behind it until it is sent again, and every loss halves
  // the window that the page views share with the images. On a clean one a single
  // connection costs less (one handshake). True once the host is known to multiplex and
  // a connection to it has lost packets; it stays so for the run. Likewise once its pacer
  // has measured the line slower than the images need (ImagePacer::lineSlowerThanImages,
  // from the steps of the page views that shared the images' connection): each page
  // view's answer there waits behind about an image.
  bool chainApart(const std::string& host) const;

  // The receive buffer, in bytes, for each of the host's connections; nullopt for the
  // system's own. Once the line is measured slower than the images need (as for
  // chainApart, over HTTP/1.x too, from the steps of the page views beside the images)
  // and the host keeps its connections: a server's congestion control fills such a
  // line's queue with image bytes well past what keeps it busy, and each page view's
  // answer waits behind them; a window near the line's own keeps it busy with the queue
  // short. It follows the pacer's window, but with the best rate seen so far: a
  // connection held to it delivers no faster than it lets, and a rate measured so would
  // narrow it further each time; a shorter round trip, once the queue is gone, does
  // narrow it. Where most images come
  // on new connections (a server that closes after each answer) it stays off: there
  // every image starts in slow start, which such a window would cut short.
  std::optional<std::size_t> receiveWindow(const std::string& host) const;
  // The buffer is this many of the pacer's windows. Linux keeps twice the figure and
  // offers about two thirds of that as its window, so one gives about 1.3 windows: the
  // pacer's comes from the shortest round trip, and a connection needs its rate times
  // the usual one, which jitter makes longer. Measured on a 40 ms path at 10 Mbit/s
  // (bench/README.md, "Receive buffers on a slow line"): a fixed buffer of 48 or 64 KB
  // (1.0-1.3 of the line's windows) cut the page views' step from 72-91 ms to 62-69 and
  // the run to 1.04-1.09 times the images alone; 36 KB left the line idle, 80 KB was no
  // limit at all (the system's own growth stops near it); this factor gave 1.05-1.10
  // in two runs of three each, 1.2 no better.
  static constexpr double kReceiveWindows = 1.0;
  // Never under 32 KiB, so that a line slow but near (a short round trip makes the
  // pacer's window a few KB) is not held to a round trip per few KB.
  static constexpr std::size_t kMinReceiveWindow = 32 * 1024;
  // Never over 192 KiB, under the most a socket may ask for on Linux by default
  // (net.core.rmem_max, 208 KiB): a line that needs a larger window (a slow line far
  // away) is not held at all, as a smaller one would slow it; once held, a line that
  // turns faster is held at this.
  static constexpr std::size_t kMaxReceiveWindow = 192 * 1024;
  // The latest image attempts whose connections are counted (imageConnection); the
  // buffer is held where fewer than half opened a new one.
  static constexpr std::size_t kConnectionSamples = 10;
  // An image's attempt answered, on a connection opened for it or on one kept open.
  void imageConnection(const std::string& host, bool opened);

  // A page view's attempt answered, on a connection opened for it or on one kept open.
  void viewConnection(const std::string& host, bool opened);
  // Whether the host closes every connection after its answer: each of the latest
  // kViewSamples page views came on a connection opened for it.
  bool closesConnections(const std::string& host) const;
  static constexpr std::size_t kViewSamples = 3;

  // Queues a transfer whose answer said to slow down: among its kind in id order, so that
  // the earliest page goes first when the host's pause is over.
  void requeue(const std::string& host, Id id, Kind kind);

  // The host throttles this kind of request: from here on at most one of them in flight,
  // none before `until`. The other kind goes on within the limit, which each throttle
  // answer has halved (see ended).
  void throttle(const std::string& host, Kind kind, ImagePacer::Clock::time_point until);
  // An answer came that was no throttle: the kind goes as the limit lets it again.
  void unthrottle(const std::string& host, Kind kind);
  bool throttled(const std::string& host, Kind kind) const;

  // Forgets everything (transfers abandoned).
  void clear() { hosts_.clear(); }

  // The host's current limit on transfers in flight (what throttling left of it).
  int limit(const std::string& host) const;
  // The host's transfers given out and not ended.
  int inFlight(const std::string& host) const;

 private:
  struct Waiting {
    Id id;
    Kind kind;
  };
  struct Hold {
    bool on = false;
    ImagePacer::Clock::time_point until{};
  };
  struct Host {
    int limit = 1;
    int inFlight = 0;
    int imagesInFlight = 0;
    bool protocolKnown = false;
    bool multiplexed = false;
    bool lossSeen = false;
    bool slowLine = false;
    std::size_t receiveWindow = 0;  // 0 until slowLine
    double peakRate = 0;            // the pacer's best rate since slowLine, bytes/s
    std::deque<bool> imagesOpened;  // the latest image attempts: a new connection each?
    std::deque<bool> viewsOpened;   // the same of the latest page views
    // The page views given out onto the images' multiplexed connection, or beside them
    // over HTTP/1.x, and when.
    std::map<Id, ImagePacer::Clock::time_point> viewsShared;
    std::deque<Waiting> queue;
    ImagePacer pacer;
    Hold holds[2];  // by Kind
  };

  Host& hostOf(const std::string& host);
  bool mayStart(const Host& h, Kind kind, ImagePacer::Clock::time_point now) const;
  // On a line judged slow: the receive window (receiveWindow) from the pacer's latest
  // figures.
  static void updateReceiveWindow(Host& h);

  Limits limits_;
  std::map<std::string, Host> hosts_;
};

}  // namespace vellix
