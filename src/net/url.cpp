/*
 * Takes URLs apart for requests, redirects, referers and error texts. Two routes exist: schemeOf
 * and authorityOf scan the text themselves and report positions in it, which maskPassword and
 * refererFor cut by, while splitUrl and resolveLocation leave the real parsing to libcurl's
 * wrappers, after encodeForCurl. Nothing here keeps state between calls.
 */
#include "net/url.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/ascii.h"
#include "net/curlparse.h"

namespace vellix {

// Lower-cased, so callers compare with plain "http". "localhost:8080/x" yields "localhost", which
// splitUrl then refuses as a scheme; "/a:b" yields "".
std::string schemeOf(std::string_view url) {
  if (url.empty() || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (std::size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return asciiLower(url.substr(0, i));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return "";
    }
  }
  return "";
}

Authority authorityOf(std::string_view url) {
  Authority a;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return a;
  a.found = true;
  a.begin = sep + 3;
  a.end = url.find_first_of("/?#", a.begin);
  if (a.end == std::string_view::npos) a.end = url.size();
  std::string_view all = url.substr(a.begin, a.end - a.begin);
  std::string_view hostPortPart = all;
  // The last '@' divides, so one inside a password stays in the user info.
  if (auto at = all.rfind('@'); at != std::string_view::npos) {
    a.hasUserInfo = true;
    a.userInfo = all.substr(0, at);
    hostPortPart = all.substr(at + 1);
  }
  a.host = hostPortPart;
  auto close = hostPortPart.rfind(']');
  auto colon = hostPortPart.rfind(':');
  // A colon inside brackets belongs to an IPv6 address: "[::1]" has no port, "[::1]:8080" has
  // 8080.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    a.host = hostPortPart.substr(0, colon);
    a.port = hostPortPart.substr(colon + 1);
  }
  return a;
}

std::string maskPassword(std::string_view url) {
  Authority a = authorityOf(url);
  if (!a.hasUserInfo) return std::string(url);
  auto colon = a.userInfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::size_t passwordBegin = a.begin + colon + 1;
  std::size_t at = a.begin + a.userInfo.size();
  return std::string(url.substr(0, passwordBegin)) + "***" + std::string(url.substr(at));
}

std::string getContext(std::string_view url) {
  return "Get " + maskPassword(url);
}

std::string refererFor(std::string_view from, std::string_view to) {
  // An https address is not told to a plain http server.
  if (schemeOf(from) == "https" && schemeOf(to) == "http") return "";
  std::string r(from.substr(0, from.find('#')));
  Authority a = authorityOf(r);
  // The extra one takes the '@' too. The positions fit because they were taken from `r`, after the
  // fragment was cut.
  if (a.hasUserInfo) r.erase(a.begin, a.userInfo.size() + 1);
  return r;
}

std::string encodeForCurl(std::string_view url) {
  // '%' is not picked, so escapes already in the URL are not encoded twice.
  return percentEncode(url, [](unsigned char c) { return c <= 0x20 || c >= 0x7f; });
}

std::string hostPort(std::string host, long port) {
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Result<UrlParts> splitUrl(const std::string& url) {
  UrlParts p;
  p.scheme = schemeOf(url);
  if (p.scheme != "http" && p.scheme != "https") {
    return Error("unsupported protocol scheme \"" + p.scheme + "\"");
  }
  Authority a = authorityOf(url);
  if (a.begin == a.end) return Error("no host in request url");
  CurlAuthority parsed = curlAuthority(encodeForCurl(url));
  if (parsed.result == CurlAuthority::NoHost) return Error("no host in request url");
  if (parsed.result != CurlAuthority::Ok) return Error("invalid url");
  p.host = parsed.host;
  // Kept without brackets; hostPort puts them back: "::1" and 443 give "[::1]:443".
  if (p.host.size() >= 2 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = parsed.port;
  return p;
}

Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  Result<std::string> r;
  if (std::optional<std::string> to = curlResolve(encodeForCurl(base), encodeForCurl(location))) {
    r.value = std::move(*to);
    return r;
  }
  // The scheme only selects the error text here; a resolved address is returned without a scheme
  // check, which splitUrl makes.
  std::string scheme = schemeOf(location);
  if (!scheme.empty() && scheme != "http" && scheme != "https") {
    r.err = Error("unsupported protocol scheme \"" + scheme + "\"");
  } else {
    r.err = Error("failed to parse Location header \"" + location + "\"");
  }
  return r;
}

}  // namespace vellix
