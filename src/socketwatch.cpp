#include "socketwatch.h"

#include <curl/curl.h>
#include <unistd.h>

#include "tcploss.h"

namespace vellix {

struct SocketCallbacks {
  static int opened(void* self, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<HostSockets*>(self)->fds_.insert(fd);
    return CURL_SOCKOPT_OK;
  }
  static int closed(void* self, curl_socket_t fd) {
    static_cast<HostSockets*>(self)->fds_.erase(fd);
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

bool HostSockets::sawLoss() const {
  for (int fd : fds_) {
    if (tcpSawLoss(fd).value_or(false)) return true;
  }
  return false;
}

}  // namespace vellix
