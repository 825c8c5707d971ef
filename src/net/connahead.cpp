/*
 * Opens a TCP connection early and slips it into a libcurl transfer through two socket callbacks.
 * open starts a non-blocking connect, offerTo installs the callbacks, and when libcurl asks for a
 * socket, take gives up the descriptor if the address matches and the connection stands. The
 * options callback then tells libcurl to skip its own connect. fd_ is set only while this object
 * owns the socket, handed_ only between the two callbacks.
 */
#include "net/connahead.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "net/socketwatch.h"

namespace vellix {
namespace {

// Compares field by field, since the padding in the structures may differ for equal addresses. The
// length is checked before each cast, so a short address never matches.
bool sameAddress(const sockaddr* a, socklen_t alen, const sockaddr_storage& b) {
  if (a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET && alen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6 && alen >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
    return x->sin6_port == y->sin6_port && x->sin6_scope_id == y->sin6_scope_id &&
           std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
  }
  return false;
}

// 1: connected; 0: still connecting; -1: failed, or the peer has closed or sent
// something (a server says nothing before the client's first bytes, over TLS or not).
int state(int fd) {
  pollfd p{fd, POLLIN | POLLOUT, 0};
  if (poll(&p, 1, 0) < 0) return -1;
  if (p.revents & (POLLERR | POLLHUP | POLLIN)) return -1;
  if (!(p.revents & POLLOUT)) return 0;
  // A socket also turns writable when its connect has failed; SO_ERROR tells the two apart.
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  return 1;
}

}  // namespace

struct ConnectionAhead::Callbacks {
  static curl_socket_t open(void* self, curlsocktype purpose, curl_sockaddr* a) {
    auto* c = static_cast<ConnectionAhead*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN && a->socktype == SOCK_STREAM) {
      const int fd = c->take(&a->addr, a->addrlen);
      if (fd >= 0) {
        c->handed_ = fd;
        return fd;
      }
    }
    // Reached too when the early connection is not ready or has failed, so the transfer then
    // connects in the ordinary way.
    return ::socket(a->family, a->socktype, a->protocol);
  }
  static int options(void* self, curl_socket_t fd, curlsocktype purpose) {
    auto* c = static_cast<ConnectionAhead*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN && c->attempt_) c->attempt_->opened(fd);
    if (fd != c->handed_) return CURL_SOCKOPT_OK;
    // Cleared at once, because the system reuses descriptor numbers: a later socket with the same
    // number would otherwise pass for connected.
    c->handed_ = -1;
    return CURL_SOCKOPT_ALREADY_CONNECTED;
  }
};

std::unique_ptr<ConnectionAhead> ConnectionAhead::open(const std::string& ip, long port) {
  if (port <= 0 || port > 65535) return nullptr;
  std::unique_ptr<ConnectionAhead> c(new ConnectionAhead);
  // Both pointers view the same zeroed storage; the family is written only once inet_pton has
  // accepted the text.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&c->addr_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&c->addr_);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    c->len_ = sizeof *v4;
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    c->len_ = sizeof *v6;
  } else {
    return nullptr;
  }
  c->fd_ = ::socket(c->addr_.ss_family, SOCK_STREAM, 0);
  if (c->fd_ < 0) return nullptr;
  (void)fcntl(c->fd_, F_SETFD, FD_CLOEXEC);
  const int flags = fcntl(c->fd_, F_GETFL);
  if (flags < 0 || fcntl(c->fd_, F_SETFL, flags | O_NONBLOCK) != 0) return nullptr;
  // A non-blocking connect normally reports EINPROGRESS and finishes in the background. On the
  // failing returns the destructor closes the socket.
  if (::connect(c->fd_, reinterpret_cast<const sockaddr*>(&c->addr_), c->len_) != 0 &&
      errno != EINPROGRESS) {
    return nullptr;
  }
  return c;
}

ConnectionAhead::~ConnectionAhead() {
  if (fd_ >= 0) ::close(fd_);
}

bool ConnectionAhead::handsConnected() {
  // version_num holds major, minor and patch in one byte each, so 8.0.0 reads 0x080000 and a plain
  // comparison orders versions.
  return curl_version_info(CURLVERSION_NOW)->version_num >= 0x080000;
}

bool ConnectionAhead::usable() const {
  // A connection still being set up counts as usable, although take would not hand it over yet.
  return fd_ >= 0 && state(fd_) >= 0;
}

void ConnectionAhead::offerTo(void* easy, AttemptSockets& attempt) {
  CURL* e = static_cast<CURL*>(easy);
  attempt_ = &attempt;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, Callbacks::open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, Callbacks::options);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, this);
}

int ConnectionAhead::take(const sockaddr* addr, socklen_t len) {
  if (fd_ < 0 || !sameAddress(addr, len, addr_)) return -1;
  const int s = state(fd_);
  // Still connecting: fd_ stays set, so a later call may get it.
  if (s == 0) return -1;
  const int fd = fd_;
  // Given up before either way out, so the destructor cannot close a descriptor that now belongs
  // to the caller or was closed below.
  fd_ = -1;
  if (s > 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace vellix
