#pragma once

#include <string>

#include "net/proxy.h"
#include "net/transfer.h"
#include "vellix/error.h"

namespace vellix {

// What the client reads from the environment, once, at its first request: the proxies
// and the certificate authorities to trust.
struct NetworkEnvironment {
  ProxySettings proxies;
  std::string caFile, caDir;  // SSL_CERT_FILE, SSL_CERT_DIR

  static NetworkEnvironment read();
};

// Points `t` at `url`: its parts, its host's key and the proxy it goes through; an
// error when the address cannot be requested.
Error aim(Transfer& t, const std::string& url, const ProxySettings& proxies);

}  // namespace vellix
