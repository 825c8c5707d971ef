/*
 * Points a transfer at an address and the proxy it goes through. aim() fills the fields in order
 * and returns at the first error, leaving those after the failed step as they were.
 */
#include "net/routing.h"

#include <cstdlib>

#include "base/ascii.h"

namespace vellix {

NetworkEnvironment NetworkEnvironment::read() {
  NetworkEnvironment env;
  env.proxies = proxySettingsFromEnvironment();
  const char* f = std::getenv("SSL_CERT_FILE");
  const char* d = std::getenv("SSL_CERT_DIR");
  env.caFile = f ? f : "";
  env.caDir = d ? d : "";
  return env;
}

Error aim(Transfer& t, const std::string& url, const ProxySettings& proxies) {
  t.url = url;
  Result<UrlParts> parts = splitUrl(url);
  if (parts.err) return parts.err;
  t.parts = parts.value;
  t.hostKey = t.parts.scheme + "://" + asciiLower(t.parts.host) + ":" + std::to_string(t.parts.port);
  Result<std::string> proxy =
      proxyFor(proxies, t.parts.scheme, t.parts.host, static_cast<int>(t.parts.port));
  if (proxy.err) return proxy.err;
  t.proxy = proxy.value;
  // Reset first, since a transfer aimed again may now go direct.
  t.proxyHost.clear();
  t.proxyPort = 0;
  if (!t.proxy.empty()) {
    Authority a = authorityOf(t.proxy);
    t.proxyHost = a.found ? std::string(a.host) : t.proxy;
    // An IPv6 literal loses its brackets: "[::1]" becomes "::1".
    if (t.proxyHost.size() >= 2 && t.proxyHost.front() == '[') {
      t.proxyHost = t.proxyHost.substr(1, t.proxyHost.size() - 2);
    }
    std::string scheme = schemeOf(t.proxy);
    long defaultPort = scheme == "http" ? 80 : scheme == "https" ? 443 : 1080;
    t.proxyPort = a.port.empty() ? defaultPort : std::atol(std::string(a.port).c_str());
  }
  return Error();
}

}  // namespace vellix
