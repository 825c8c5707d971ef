#include "net/socketwatch.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

#include "net/tcploss.h"

namespace vellix {
namespace {

// For every descriptor, the number of the newest socket opened on it, across all hosts
// and clients of the process. Touched only from the thread that runs a client's loop.
std::unordered_map<int, std::uint64_t>& newestOpening() {
  static std::unordered_map<int, std::uint64_t> newest;
  return newest;
}
std::uint64_t openings = 0;

// Linux keeps twice the figure it is given (half of it for its own bookkeeping); other
// systems keep the figure itself, and are asked for twice as much, so that the window
// offered is about the same everywhere.
void setReceiveBuffer(int fd, int bytes) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return;
  int kept = 0;
  socklen_t len = sizeof kept;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kept, &len) == 0 && kept < 2 * bytes &&
      kept >= bytes) {
    const int twice = 2 * bytes;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &twice, sizeof twice);
  }
}

// Whether a TCP socket's connection stands: getpeername answers only once connect()
// has completed.
bool hasPeer(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace

std::uint64_t HostSockets::opened(int fd) {
  const std::uint64_t n = ++openings;
  newestOpening()[fd] = n;
  fds_[fd] = n;
  if (receiveLimit_ > 0) setReceiveBuffer(fd, receiveLimit_);
  return n;
}

void HostSockets::limitReceive(int bytes) {
  if (bytes <= 0 || bytes > (1 << 28) || bytes == receiveLimit_) return;
  receiveLimit_ = bytes;
  for (int fd : live()) setReceiveBuffer(fd, bytes);
}

void HostSockets::closed(int fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  if (auto s = setups_.find(it->second); s != setups_.end()) s->second = hasPeer(fd);
  if (auto n = newestOpening().find(fd); n != newestOpening().end() && n->second == it->second) {
    newestOpening().erase(n);
  }
  fds_.erase(it);
}

void HostSockets::watchSetup(std::uint64_t opening) {
  setups_.emplace(opening, std::nullopt);
}

void HostSockets::forget(std::uint64_t opening) {
  setups_.erase(opening);
}

bool HostSockets::peerUp(std::uint64_t opening) const {
  if (auto s = setups_.find(opening); s != setups_.end() && s->second) return *s->second;
  for (auto [fd, n] : fds_) {
    if (n != opening) continue;
    auto it = newestOpening().find(fd);
    return it != newestOpening().end() && it->second == n && hasPeer(fd);
  }
  return false;
}

AttemptSockets::~AttemptSockets() {
  for (std::uint64_t n : openings_) host_.forget(n);
}

void AttemptSockets::opened(int fd) {
  const std::uint64_t n = host_.opened(fd);
  host_.watchSetup(n);
  openings_.push_back(n);
}

bool AttemptSockets::tcpUp() const {
  return std::any_of(openings_.begin(), openings_.end(),
                     [this](std::uint64_t n) { return host_.peerUp(n); });
}

struct SocketCallbacks {
  // libcurl calls it for the handle that sets a connection up, so the attempt's own
  // record is the one to tell.
  static int opened(void* self, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<AttemptSockets*>(self)->opened(fd);
    return CURL_SOCKOPT_OK;
  }
  static int closed(void* self, curl_socket_t fd) {
    static_cast<HostSockets*>(self)->closed(fd);
    return ::close(fd);
  }
};

void HostSockets::watch(void* easy, HostSockets& sockets, AttemptSockets& attempt) {
  CURL* e = static_cast<CURL*>(easy);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SocketCallbacks::opened);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &attempt);
  // A connection keeps the close callback of the handle that opened it, and may close
  // after that handle is gone: the host's record, which outlives every handle.
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, SocketCallbacks::closed);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &sockets);
}

std::vector<int> HostSockets::live() const {
  std::vector<int> out;
  for (auto [fd, n] : fds_) {
    auto it = newestOpening().find(fd);
    if (it != newestOpening().end() && it->second == n) out.push_back(fd);
  }
  return out;
}

bool HostSockets::sawLoss() const {
  for (int fd : live()) {
    if (tcpSawLoss(fd).value_or(false)) return true;
  }
  return false;
}

}  // namespace vellix
