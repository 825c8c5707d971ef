#include "curlrunner.h"

#include <poll.h>

#include <algorithm>
#include <mutex>

namespace vellix {
namespace {

CURLM* newMulti(int maxConnectionsPerHost) {
  CURLM* m = curl_multi_init();
  // The cache of open connections: a run talks to a host or two, each on at most
  // maxConnectionsPerHost connections (besides those closed after their request), so any
  // cap above their sum closes none that would be used again; 100 is far above it and
  // still keeps the descriptors of both handles' caches to a fifth of the usual 1024.
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 100L);
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(1, maxConnectionsPerHost)));
  curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  return m;
}

int noteSocket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto& sockets = *static_cast<std::map<curl_socket_t, int>*>(user);
  if (what == CURL_POLL_REMOVE) {
    sockets.erase(s);
  } else {
    sockets[s] = what;
  }
  return 0;
}

void drain(CURLM* m, std::vector<EndedAttempt>& out) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // Every handle still added belongs to a live transfer: the client removes a
    // transfer's handle before it frees the transfer.
    char* priv = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
    const auto* t = reinterpret_cast<const Transfer*>(priv);
    out.push_back({t->id, t->at.serial, static_cast<int>(msg->data.result)});
  }
}

}  // namespace

CurlRunner::CurlRunner(int maxConnectionsPerHost) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = newMulti(maxConnectionsPerHost);
  apart_ = newMulti(maxConnectionsPerHost);
  curl_multi_setopt(apart_, CURLMOPT_SOCKETFUNCTION, noteSocket);
  curl_multi_setopt(apart_, CURLMOPT_SOCKETDATA, &apartSockets_);
}

CurlRunner::~CurlRunner() {
  curl_multi_cleanup(apart_);
  curl_multi_cleanup(multi_);
}

bool CurlRunner::add(Transfer& t, const EasySettings& settings) {
  CURL* e = newEasy(t, settings);
  if (!e) return false;
  // The host's sockets, for their loss counters (HostQueue::chainApart).
  HostSockets::watch(e, sockets_[t.hostKey]);
  t.at.easy = e;
  CURLM* m = t.at.http1Only && settings.poolsApart ? apart_ : multi_;
  owner_[e] = m;
  curl_multi_add_handle(m, e);
  return true;
}

void CurlRunner::remove(Transfer& t) {
  if (!t.at.easy) return;
  auto it = owner_.find(t.at.easy);
  if (it != owner_.end()) {
    curl_multi_remove_handle(it->second, t.at.easy);
    owner_.erase(it);
  }
  curl_easy_cleanup(t.at.easy);
  t.at.easy = nullptr;
}

void CurlRunner::perform() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  curl_multi_perform(apart_, &running);
}

std::vector<EndedAttempt> CurlRunner::ended() {
  std::vector<EndedAttempt> out;
  drain(multi_, out);
  drain(apart_, out);
  return out;
}

void CurlRunner::poll(int timeoutMs) {
  // The apart handle's own deadline (a connect, a timeout) bounds the wait, as its
  // sockets are watched only through the main handle's poll.
  long apartMs = -1;
  curl_multi_timeout(apart_, &apartMs);
  if (apartMs >= 0 && apartMs < timeoutMs) timeoutMs = static_cast<int>(apartMs);
  std::vector<curl_waitfd> extra;
  extra.reserve(apartSockets_.size());
  for (const auto& [fd, what] : apartSockets_) {
    short events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
    extra.push_back({fd, events, 0});
  }
  curl_multi_poll(multi_, extra.data(), static_cast<unsigned>(extra.size()), timeoutMs,
                  nullptr);
}

HandleFacts CurlRunner::facts(const Transfer& t) const {
  return readHandle(t.at.easy);
}

bool CurlRunner::sawLoss(const std::string& hostKey) const {
  auto it = sockets_.find(hostKey);
  return it != sockets_.end() && it->second.sawLoss();
}

}  // namespace vellix
