#include "net/curlrunner.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/connahead.h"
#include "net/curleasy.h"
#include "net/socketwatch.h"

namespace vellix {
namespace {

// A running attempt's handle and its setup sockets, freed after the handle.
struct Running {
  std::unique_ptr<AttemptSockets> sockets;
  EasyHandle handle;
};

class CurlRunner : public Runner {
 public:
  explicit CurlRunner(int maxConnectionsPerHost);
  ~CurlRunner() override;
  CurlRunner(const CurlRunner&) = delete;
  CurlRunner& operator=(const CurlRunner&) = delete;

  bool add(const AttemptAsk& ask, const RunnerSettings& settings, AttemptEvents& events) override;
  void remove(std::uint64_t serial) override;
  void perform() override;
  std::vector<EndedAttempt> ended() override;
  void poll(int timeoutMs) override;
  HandleFacts facts(std::uint64_t serial) const override;
  bool sawLoss(const std::string& hostKey) const override;
  void limitReceive(const std::string& hostKey, std::size_t bytes) override;
  bool openAhead(const std::string& hostKey, const std::string& ip, long port) override;

 private:
  void offerAhead(const AttemptAsk& ask, CURL* e, AttemptSockets& attempt);

  // By host; std::map keeps each where libcurl's socket callbacks point, so it is
  // declared before the multi handle, whose cleanup closes the sockets it still holds.
  std::map<std::string, HostSockets> sockets_;
  // Connections opened ahead by host, until a page view's handle is offered one; then by
  // the attempt's serial, until its handle is freed.
  std::map<std::string, std::unique_ptr<ConnectionAhead>> ahead_;
  std::map<std::uint64_t, std::unique_ptr<ConnectionAhead>> offered_;
  // Each running attempt, by its serial.
  std::map<std::uint64_t, std::unique_ptr<Running>> running_;
  // The header lines removed from libcurl's defaults: only Host, User-Agent and
  // Accept-Encoding are sent besides a request's own.
  curl_slist* headers_ = nullptr;
  CURLM* multi_ = nullptr;
};

CurlRunner::CurlRunner(int maxConnectionsPerHost) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  headers_ = curl_slist_append(nullptr, "Accept:");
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
  for (auto& [serial, r] : running_) curl_multi_remove_handle(multi_, r->handle.easy);
  running_.clear();
  curl_multi_cleanup(multi_);
  curl_slist_free_all(headers_);
}

bool CurlRunner::add(const AttemptAsk& ask, const RunnerSettings& settings,
                     AttemptEvents& events) {
  auto r = std::make_unique<Running>();
  r->handle.key = ask.key;
  r->handle.events = &events;
  if (!newEasy(r->handle, ask, settings, headers_)) return false;
  CURL* e = r->handle.easy;
  // The host's sockets, for their loss counters (HostQueue::chainApart), and the
  // attempt's own, for how far its connection's setup got.
  HostSockets& host = sockets_[ask.hostKey];
  r->sockets = std::make_unique<AttemptSockets>(host);
  HostSockets::watch(e, host, *r->sockets);
  offerAhead(ask, e, *r->sockets);
  curl_multi_add_handle(multi_, e);
  running_[ask.key.serial] = std::move(r);
  return true;
}

void CurlRunner::remove(std::uint64_t serial) {
  auto it = running_.find(serial);
  if (it == running_.end()) return;
  curl_multi_remove_handle(multi_, it->second->handle.easy);
  running_.erase(it);  // the handle first, then its sockets
  offered_.erase(serial);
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
    // Every handle still added is a running attempt's: remove() takes it out first.
    char* priv = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
    const auto* h = reinterpret_cast<const EasyHandle*>(priv);
    out.push_back({h->key, static_cast<int>(m->data.result)});
  }
  return out;
}

void CurlRunner::poll(int timeoutMs) {
  curl_multi_poll(multi_, nullptr, 0, timeoutMs, nullptr);
}

HandleFacts CurlRunner::facts(std::uint64_t serial) const {
  auto it = running_.find(serial);
  if (it == running_.end()) return {};
  HandleFacts h = readHandle(it->second->handle);
  h.tcpUp = it->second->sockets->tcpUp();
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
void CurlRunner::offerAhead(const AttemptAsk& ask, CURL* e, AttemptSockets& attempt) {
  if (!ask.pageView || !ask.proxy.empty()) return;
  auto it = ahead_.find(ask.hostKey);
  if (it == ahead_.end()) return;
  std::unique_ptr<ConnectionAhead> c = std::move(it->second);
  ahead_.erase(it);
  if (!c || !c->usable()) return;
  c->offerTo(e, attempt);
  offered_[ask.key.serial] = std::move(c);
}

}  // namespace

std::unique_ptr<Runner> curlRunner(int maxConnectionsPerHost) {
  return std::make_unique<CurlRunner>(maxConnectionsPerHost);
}

}  // namespace vellix
