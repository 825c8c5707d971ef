/*
 * Decides, host by host, which queued transfer may start. Transfers come in through push or
 * requeue; next hands out the front one when mayStart allows it and counts it in flight, and ended
 * must follow once for each one handed out, or its slot stays taken. What the answers show flows
 * back into the host's record: throttling cuts the limit, while protocol, packet loss and the
 * pacer's figures settle where page views go and how large the receive buffer is.
 */
#include "net/hostqueue.h"

#include <algorithm>

#include "net/throttle.h"

namespace vellix {

HostQueue::HostQueue(Limits limits) : limits_(limits) {
  // At least one of each: a cap of zero would make mayStart refuse every transfer of the host.
  limits_.transfersPerHost = std::max(1, limits_.transfersPerHost);
  limits_.connectionsPerHost = std::max(1, limits_.connectionsPerHost);
}

HostQueue::Host& HostQueue::hostOf(const std::string& host) {
  auto [it, fresh] = hosts_.try_emplace(host);
  if (fresh) it->second.limit = limits_.transfersPerHost;
  return it->second;
}

void HostQueue::push(const std::string& host, Id id, Kind kind) {
  Host& h = hostOf(host);
  if (kind == Kind::Image) {
    h.queue.push_back({id, kind});
    return;
  }
  // Going in before the first image keeps page views in the order they came: with views 1 and 2
  // and image 3 waiting, view 4 lands between 2 and 3.
  auto firstImage = std::find_if(h.queue.begin(), h.queue.end(),
                                 [](const Waiting& w) { return w.kind == Kind::Image; });
  h.queue.insert(firstImage, {id, kind});
}

bool HostQueue::remove(const std::string& host, Id id) {
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return false;
  auto& q = it->second.queue;
  auto w = std::find_if(q.begin(), q.end(), [id](const Waiting& x) { return x.id == id; });
  if (w == q.end()) return false;
  q.erase(w);
  return true;
}

bool HostQueue::mayStart(const Host& h, Kind kind, ImagePacer::Clock::time_point now) const {
  // The hold outlasts its pause: once `until` has passed, one transfer of the kind may go at a
  // time, until unthrottle switches the hold off. Page views have no counter of their own, so
  // theirs is the total less the images.
  if (const Hold& hold = h.holds[static_cast<int>(kind)]; hold.on) {
    int ofKind = kind == Kind::Image ? h.imagesInFlight : h.inFlight - h.imagesInFlight;
    if (ofKind > 0 || now < hold.until) return false;
  }
  // Over HTTP/1.x a transfer beyond the connection cap makes libcurl close an idle
  // connection to open another, so the rest wait here instead.
  bool serial = !h.protocolKnown || !h.multiplexed;
  int conns = limits_.connectionsPerHost;
  // With a limit of 32 and 8 connections, a serial host gets 8 transfers at once and a
  // multiplexing one 32; a limit throttled down to 4 holds for both.
  int cap = serial ? std::min(h.limit, conns) : h.limit;
  if (h.inFlight >= cap) return false;
  // Of 8 connections images take at most 7. With a single connection the rule is off, as no image
  // could ever start under it.
  if (kind == Kind::Image && serial && conns > 1 && h.imagesInFlight >= conns - 1) return false;
  return kind == Kind::PageView || h.pacer.mayStart(now, h.inFlight > h.imagesInFlight);
}

bool HostQueue::next(const std::string& host, Id& id, ImagePacer::Clock::time_point now) {
  Host& h = hostOf(host);
  // Only the front is looked at, so a held page view also keeps back the images queued behind it.
  if (h.queue.empty() || !mayStart(h, h.queue.front().kind, now)) return false;
  Waiting w = h.queue.front();
  h.queue.pop_front();
  ++h.inFlight;
  if (w.kind == Kind::Image) {
    ++h.imagesInFlight;
    h.pacer.started(w.id, now);
  } else if (h.protocolKnown && !h.lossSeen && !h.slowLine &&
             now != ImagePacer::Clock::time_point::max()) {
    // The start is noted only while the line is still being judged. A `now` of max() is the
    // default argument and no real time, so no step could be measured from it.
    h.viewsShared[w.id] = now;
  }
  id = w.id;
  return true;
}

void HostQueue::ended(const std::string& host, Id id, Kind kind, long status, bool delivered,
                      ImagePacer::Clock::time_point now) {
  Host& h = hostOf(host);
  --h.inFlight;
  if (kind == Kind::Image) {
    --h.imagesInFlight;
    h.pacer.ended(id, delivered, now);
  } else if (auto v = h.viewsShared.find(id); v != h.viewsShared.end()) {
    // Only a delivered page view gives the pacer a step; the note is erased either way, so a later
    // attempt under the same id starts afresh.
    if (delivered && now > v->second) h.pacer.viewStep(now - v->second);
    h.viewsShared.erase(v);
  }
  // Set once and not taken back by later measurements, so the receive window is then updated at
  // each ended transfer.
  if (!h.slowLine && h.protocolKnown && h.pacer.lineSlowerThanImages()) h.slowLine = true;
  if (h.slowLine) updateReceiveWindow(h);
  // Only delivered images win back room after throttling: page views succeed many
  // times a second and would undo every cut at once.
  if (kind == Kind::Image && delivered) h.limit = std::min(h.limit + 1, limits_.transfersPerHost);
  // Halving rounds down, 32 to 16 or 5 to 2, and stops at 1, so the host can still be asked.
  if (isThrottleAnswer(status)) h.limit = std::max(1, h.limit / 2);
}

void HostQueue::requeue(const std::string& host, Id id, Kind kind) {
  Host& h = hostOf(host);
  // Page views stay ahead of images.
  auto at = std::find_if(h.queue.begin(), h.queue.end(), [&](const Waiting& w) {
    // The first match is the place: view 5 goes between views 3 and 7, and before any image. An
    // image passes all page views, since neither condition holds for them, and stops at the first
    // image with a higher id.
    return (w.kind == kind && w.id > id) || (kind == Kind::PageView && w.kind == Kind::Image);
  });
  h.queue.insert(at, {id, kind});
}

void HostQueue::throttle(const std::string& host, Kind kind, ImagePacer::Clock::time_point until) {
  Host& h = hostOf(host);
  h.holds[static_cast<int>(kind)] = {true, until};
}

void HostQueue::unthrottle(const std::string& host, Kind kind) {
  hostOf(host).holds[static_cast<int>(kind)].on = false;
}

bool HostQueue::throttled(const std::string& host, Kind kind) const {
  auto it = hosts_.find(host);
  return it != hosts_.end() && it->second.holds[static_cast<int>(kind)].on;
}

void HostQueue::learnedProtocol(const std::string& host, bool multiplexed, Kind from) {
  // Taking this answer in would clear `multiplexed`, and chainApart would turn false because of
  // the very connection it had asked for.
  if (from == Kind::PageView && !multiplexed && chainApart(host)) return;
  Host& h = hostOf(host);
  // An image that came over HTTP/1.1 to a host known to multiplex rode a connection
  // of another kind (one opened after a closing connection, say): the host still
  // multiplexes, and what the page views do rests on that.
  if (from == Kind::Image && !multiplexed && h.protocolKnown && h.multiplexed) return;
  h.protocolKnown = true;
  h.multiplexed = multiplexed;
}

void HostQueue::updateReceiveWindow(Host& h) {
  const auto opened = std::count(h.imagesOpened.begin(), h.imagesOpened.end(), true);
  // Needs at least 5 samples with fewer than half opened anew: 2 of 5 will do, 3 of 6 will not.
  const bool connectionsKept = h.imagesOpened.size() >= kConnectionSamples / 2 &&
                               2 * static_cast<std::size_t>(opened) < h.imagesOpened.size();
  const std::optional<double> rate = h.pacer.rate();
  const std::optional<ImagePacer::Clock::duration> rtt = h.pacer.minRoundTrip();
  // With a figure missing, a window set earlier stays as it is.
  if (!connectionsKept || !rate || !rtt) return;
  h.peakRate = std::max(h.peakRate, *rate);
  // Bytes per second times seconds: 1,250,000 bytes/s over a 40 ms round trip make 50,000 bytes,
  // above the minimum and so taken as they are.
  const double window = h.peakRate * std::chrono::duration<double>(*rtt).count();
  const std::size_t wanted =
      std::max(static_cast<std::size_t>(kReceiveWindows * window), kMinReceiveWindow);
  // The first window is set only if it fits under the maximum; once one is set, larger wishes are
  // cut to the maximum instead of being ignored.
  if (h.receiveWindow > 0 || wanted <= kMaxReceiveWindow) {
    h.receiveWindow = std::min(wanted, kMaxReceiveWindow);
  }
}

void HostQueue::imageConnection(const std::string& host, bool opened) {
  Host& h = hostOf(host);
  h.imagesOpened.push_back(opened);
  if (h.imagesOpened.size() > kConnectionSamples) h.imagesOpened.pop_front();
}

bool HostQueue::protocolKnown(const std::string& host) const {
  auto it = hosts_.find(host);
  return it != hosts_.end() && it->second.protocolKnown;
}

void HostQueue::viewConnection(const std::string& host, bool opened) {
  Host& h = hostOf(host);
  h.viewsOpened.push_back(opened);
  if (h.viewsOpened.size() > kViewSamples) h.viewsOpened.pop_front();
}

bool HostQueue::closesConnections(const std::string& host) const {
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return false;
  const std::deque<bool>& v = it->second.viewsOpened;
  // The size check matters: all_of is true for an empty deque, which would make a host not yet
  // heard from look like one that closes its connections.
  return v.size() == kViewSamples && std::all_of(v.begin(), v.end(), [](bool o) { return o; });
}

void HostQueue::sawLoss(const std::string& host) {
  hostOf(host).lossSeen = true;
}

bool HostQueue::chainApart(const std::string& host) const {
  auto it = hosts_.find(host);
  if (it == hosts_.end()) return false;
  const Host& h = it->second;
  return h.protocolKnown && h.multiplexed && (h.lossSeen || h.slowLine);
}

std::optional<std::size_t> HostQueue::receiveWindow(const std::string& host) const {
  auto it = hosts_.find(host);
  if (it == hosts_.end() || it->second.receiveWindow == 0) return std::nullopt;
  return it->second.receiveWindow;
}

std::optional<ImagePacer::Clock::time_point> HostQueue::releaseAt(
    ImagePacer::Clock::time_point now) const {
  std::optional<ImagePacer::Clock::time_point> out;
  for (const auto& [key, h] : hosts_) {
    if (h.queue.empty()) continue;
    // A throttled kind goes again when the site's pause is over.
    if (const Hold& hold = h.holds[static_cast<int>(h.queue.front().kind)];
        hold.on && hold.until > now && (!out || hold.until < *out)) {
      out = hold.until;
    }
    // The pacer holds back images only, so its times count just where an image is next in line.
    if (h.queue.front().kind != Kind::Image) continue;
    for (auto at : {h.pacer.releaseAt(now, h.inFlight > h.imagesInFlight),
                    h.pacer.nextIdle(now), h.pacer.rideAt(now)}) {
      // Times not after `now` are passed over, so the result is a moment still worth sleeping
      // until.
      if (at && *at > now && (!out || *at < *out)) out = at;
    }
  }
  return out;
}

std::vector<std::string> HostQueue::waitingHosts() const {
  std::vector<std::string> out;
  for (const auto& [key, h] : hosts_) {
    if (!h.queue.empty()) out.push_back(key);
  }
  return out;
}

int HostQueue::inFlight(const std::string& host) const {
  auto it = hosts_.find(host);
  return it == hosts_.end() ? 0 : it->second.inFlight;
}

int HostQueue::limit(const std::string& host) const {
  auto it = hosts_.find(host);
  // A host without an entry would start at the configured limit, so that is its answer.
  return it == hosts_.end() ? limits_.transfersPerHost : it->second.limit;
}

}  // namespace vellix
