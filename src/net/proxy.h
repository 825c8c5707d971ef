#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "vellix/error.h"

namespace vellix {

// The proxy configuration taken from the environment, read once per client.
struct ProxySettings {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is non-empty
};

// Returns the value of an environment variable, "" when unset.
using EnvLookup = std::function<std::string(const char* name)>;

ProxySettings proxySettingsFrom(const EnvLookup& env);
ProxySettings proxySettingsFromEnvironment();

// The proxy for a request to scheme://host:port, as a full proxy address
// ("http://proxy:3128"), or "" to go direct; an error when the request must fail.
// `host` may carry IPv6 brackets; `scheme` is "http" or "https".
Result<std::string> proxyFor(const ProxySettings& settings, std::string_view scheme,
                             std::string_view host, int port);

}  // namespace vellix
