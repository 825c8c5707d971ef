/*
 * Decides from environment-style settings whether a request goes through a proxy, and through
 * which one. Settings are gathered first through a lookup function, so the same code can read the
 * process environment or any other source. For each request the proxy value is picked by scheme, a
 * CGI setting may refuse it, and the host is then tested against loopback and the no-proxy list.
 * Only a value that survives all this is validated and completed, so a malformed proxy address
 * causes no error for a host that goes direct. Nothing is kept between calls.
 */
#include "net/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>  // in_addr, in6_addr
#include <sys/socket.h>  // AF_INET, AF_INET6

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/ascii.h"

namespace vellix {
namespace {

// An empty value counts as unset, so an upper-case variable set to "" still falls through to the
// lower-case one.
std::string firstSet(const EnvLookup& env, const char* a, const char* b) {
  std::string v = env(a);
  return v.empty() ? env(b) : v;
}

std::string_view stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host.remove_prefix(1);
    host.remove_suffix(1);
  }
  return host;
}

// An IP address as 16 bytes (IPv4 mapped into IPv6) plus whether it was IPv4.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

// Brackets are dropped first, so "[::1]" and "::1" parse alike. The copy into a string supplies
// the terminating NUL that inet_pton needs.
std::optional<Ip> parseIp(std::string_view text) {
  std::string s(stripBrackets(text));
  Ip ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), mapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip.bytes.data(), one, 16) == 0;
}

bool inPrefix(const Ip& ip, const Ip& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Splits the optional port off a no-proxy entry: "[v6]:p", "name:p" or "v4:p" (a bare
// IPv6 has no port). False for an entry that cannot be read.
bool splitEntryPort(std::string_view entry, std::string_view& name, std::optional<int>& port) {
  name = entry;
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    name = name.substr(1, close - 1);
    if (rest.empty()) return true;
    if (rest.front() != ':' || !allDigits(rest.substr(1))) return false;
    port = std::atoi(std::string(rest.substr(1)).c_str());
  } else if (auto colon = name.rfind(':');
             colon != std::string_view::npos && name.find(':') == colon) {
    if (!allDigits(name.substr(colon + 1))) return false;
    port = std::atoi(std::string(name.substr(colon + 1)).c_str());
    name = name.substr(0, colon);
  }
  return true;
}

// An entry's address ("10.0.0.0/8", "::1") against the host; nullopt when the entry is
// no address.
std::optional<bool> addressMatches(std::string_view name, const std::string& host) {
  if (auto slash = name.find('/'); slash != std::string_view::npos) {
    auto net = parseIp(name.substr(0, slash));
    auto hostIp = parseIp(host);
    std::string_view bitsText = name.substr(slash + 1);
    // An entry with a slash is only ever an address range: if any part cannot be read, or the host
    // is a name, the answer is a plain no and name matching is not tried.
    if (!net || !hostIp || !allDigits(bitsText)) return false;
    int bits = std::atoi(std::string(bitsText).c_str());
    // IPv4 prefixes count from the start of the mapped address, so /8 becomes 104 bits.
    if (net->v4) bits += 96;
    if (bits > 128) return false;
    return inPrefix(*hostIp, *net, bits);
  }
  if (auto entryIp = parseIp(name)) {
    auto hostIp = parseIp(host);
    return hostIp && hostIp->bytes == entryIp->bytes;
  }
  return std::nullopt;
}

// One entry of the no-proxy list against a lower-case host without brackets.
bool entryMatches(std::string_view entry, const std::string& host, int port) {
  if (entry == "*") return true;
  std::string_view name;
  std::optional<int> wantPort;
  if (!splitEntryPort(entry, name, wantPort)) return false;
  // An entry without a port applies to every port.
  if (wantPort && *wantPort != port) return false;
  if (name.empty()) return false;
  if (std::optional<bool> byAddress = addressMatches(name, host)) return *byAddress;
  // Leaves the dot in place, so "*.example.com" is handled as ".example.com".
  if (name.substr(0, 2) == "*.") name.remove_prefix(1);
  if (name.front() == '.') {
    // ".example.com" covers the subdomains only.
    return host.size() > name.size() && std::string_view(host).ends_with(name);
  }
  // "example.com" covers the domain and its subdomains.
  if (host == name) return true;
  return host.size() > name.size() && std::string_view(host).ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

bool goesDirect(const std::string& noProxy, std::string_view rawHost, int port) {
  std::string host = asciiLower(stripBrackets(rawHost));
  // A fully qualified "example.com." is compared as "example.com".
  if (!host.empty() && host.back() == '.') host.pop_back();
  // Loopback hosts go direct whatever the list says, even when it is empty.
  if (host == "localhost") return true;
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return true;
  std::string_view list = noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = asciiLower(trimBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Empty entries, as from "a,,b" or a trailing comma, are skipped.
    if (!entry.empty() && entryMatches(entry, host, port)) return true;
  }
  return false;
}

// A proxy value as a full address; a value without scheme means http.
Result<std::string> normalizeProxy(std::string_view raw) {
  std::string_view value = trimBlanks(raw);
  std::string full(value);
  auto sep = value.find("://");
  std::string scheme = "http";
  if (sep == std::string_view::npos) {
    full = "http://" + full;
  } else {
    // Lower-cased for the comparison only; the returned address keeps the scheme as it was
    // written.
    scheme = asciiLower(value.substr(0, sep));
  }
  static const char* const known[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  bool ok = false;
  for (const char* k : known) ok = ok || scheme == k;
  if (!ok) {
    return Error("invalid proxy address \"" + std::string(value) +
                  "\": unsupported proxy scheme \"" + scheme + "\"");
  }
  std::string_view rest = std::string_view(full).substr(full.find("://") + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == ':') {
    return Error("invalid proxy address \"" + std::string(value) + "\": no host");
  }
  return full;
}

}  // namespace

ProxySettings proxySettingsFrom(const EnvLookup& env) {
  ProxySettings s;
  s.httpProxy = firstSet(env, "HTTP_PROXY", "http_proxy");
  s.httpsProxy = firstSet(env, "HTTPS_PROXY", "https_proxy");
  s.noProxy = firstSet(env, "NO_PROXY", "no_proxy");
  s.cgi = !env("REQUEST_METHOD").empty();
  return s;
}

ProxySettings proxySettingsFromEnvironment() {
  return proxySettingsFrom([](const char* name) {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
}

Result<std::string> proxyFor(const ProxySettings& settings, std::string_view scheme,
                             std::string_view host, int port) {
  const std::string* value = &settings.httpProxy;
  // Without an https proxy, https requests fall back to the http one, and the CGI refusal below
  // then covers them too, since it compares which field was chosen rather than its text.
  if (scheme == "https" && !settings.httpsProxy.empty()) value = &settings.httpsProxy;
  if (value->empty()) return {};
  // A CGI request may have set HTTP_PROXY from a client's header, so that value is never
  // trusted there, not even for hosts the no-proxy list names.
  if (value == &settings.httpProxy && settings.cgi) {
    return Error("refusing the http proxy from the environment while REQUEST_METHOD is set");
  }
  if (goesDirect(settings.noProxy, host, port)) return {};
  return normalizeProxy(*value);
}

}  // namespace vellix
