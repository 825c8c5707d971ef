#include "socketwatch.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <unordered_map>

#include "tcploss.h"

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

}  // namespace

void HostSockets::opened(int fd) {
  const std::uint64_t n = ++openings;
  newestOpening()[fd] = n;
  fds_[fd] = n;
  if (receiveLimit_ > 0) setReceiveBuffer(fd, receiveLimit_);
}

void HostSockets::limitReceive(int bytes) {
  if (bytes <= 0 || bytes > (1 << 28) || bytes == receiveLimit_) return;
  receiveLimit_ = bytes;
  for (int fd : live()) setReceiveBuffer(fd, bytes);
}

void HostSockets::closed(int fd) {
  auto it = fds_.find(fd);
  if (it == fds_.end()) return;
  if (auto n = newestOpening().find(fd); n != newestOpening().end() && n->second == it->second) {
    newestOpening().erase(n);
  }
  fds_.erase(it);
}

struct SocketCallbacks {
  static int opened(void* self, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<HostSockets*>(self)->opened(fd);
    return CURL_SOCKOPT_OK;
  }
  static int closed(void* self, curl_socket_t fd) {
    static_cast<HostSockets*>(self)->closed(fd);
    return ::close(fd);
  }
};

void HostSockets::watch(void* easy, HostSockets& sockets) {
  CURL* e = static_cast<CURL*>(easy);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, SocketCallbacks::opened);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &sockets);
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
