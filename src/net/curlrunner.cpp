#include "net/curlrunner.h"

#include <algorithm>
#include <mutex>

namespace vellix {

CurlRunner::CurlRunner(int maxConnectionsPerHost) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  // The cache of open connections: a run talks to a host or two, each on at most
  // maxConnectionsPerHost connections (besides those closed after their request), so any
  // cap above their sum closes none that would be used again; 100 is far above it and
  // still keeps the descriptors held to a tenth of the usual limit of 1024.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100L);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(1, maxConnectionsPerHost)));
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

CurlRunner::~CurlRunner() {
  curl_multi_cleanup(multi_);
}

bool CurlRunner::add(Transfer& t, const EasySettings& settings) {
  CURL* e = newEasy(t, settings);
  if (!e) return false;
  // The host's sockets, for their loss counters (HostQueue::chainApart), and the
  // attempt's own, for how far its connection's setup got.
  HostSockets& host = sockets_[t.hostKey];
  auto& attempt = attempts_[e];
  attempt = std::make_unique<AttemptSockets>(host);
  HostSockets::watch(e, host, *attempt);
  offerAhead(t, e, *attempt);
  t.at.easy = e;
  curl_multi_add_handle(multi_, e);
  return true;
}

void CurlRunner::remove(Transfer& t) {
  if (!t.at.easy) return;
  curl_multi_remove_handle(multi_, t.at.easy);
  curl_easy_cleanup(t.at.easy);
  attempts_.erase(t.at.easy);
  t.at.easy = nullptr;
  offered_.erase(t.at.serial);
}

void CurlRunner::perform() {
  int running = 0;
  curl_multi_perform(multi_, &running);
}

std::vector<EndedAttempt> CurlRunner::ended() {
  std::vector<EndedAttempt> out;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    // Every handle still added belongs to a live transfer: the client removes a
    // transfer's handle before it frees the transfer.
    char* priv = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
    const auto* t = reinterpret_cast<const Transfer*>(priv);
    out.push_back({t->id, t->at.serial, static_cast<int>(m->data.result)});
  }
  return out;
}

void CurlRunner::poll(int timeoutMs) {
  curl_multi_poll(multi_, nullptr, 0, timeoutMs, nullptr);
}

HandleFacts CurlRunner::facts(const Transfer& t) const {
  HandleFacts h = readHandle(t.at.easy);
  if (auto it = attempts_.find(t.at.easy); it != attempts_.end()) h.tcpUp = it->second->tcpUp();
  return h;
}

bool CurlRunner::sawLoss(const std::string& hostKey) const {
  auto it = sockets_.find(hostKey);
  return it != sockets_.end() && it->second.sawLoss();
}

void CurlRunner::limitReceive(const std::string& hostKey, std::size_t bytes) {
  // HostQueue asks for at most a few hundred KiB; the cap keeps twice the figure an int.
  sockets_[hostKey].limitReceive(static_cast<int>(std::min<std::size_t>(bytes, 1 << 28)));
}

bool CurlRunner::openAhead(const std::string& hostKey, const std::string& ip, long port) {
  if (!ConnectionAhead::handsConnected()) return false;
  std::unique_ptr<ConnectionAhead>& slot = ahead_[hostKey];
  if (!slot || !slot->usable()) slot = ConnectionAhead::open(ip, port);
  return slot != nullptr;
}

// A page view's handle gets the host's connection opened ahead, if one is there; a
// proxy's connection goes elsewhere.
void CurlRunner::offerAhead(const Transfer& t, CURL* e, AttemptSockets& attempt) {
  if (t.kind != HostQueue::Kind::PageView || !t.proxy.empty()) return;
  auto it = ahead_.find(t.hostKey);
  if (it == ahead_.end()) return;
  std::unique_ptr<ConnectionAhead> c = std::move(it->second);
  ahead_.erase(it);
  if (!c || !c->usable()) return;
  c->offerTo(e, attempt);
  offered_[t.at.serial] = std::move(c);
}

}  // namespace vellix
