#pragma once

#include <string>
#include <string_view>

#include "vellix/error.h"

namespace vellix {

// The scheme of an address, lower case, or "" when it has none (a relative address).
std::string schemeOf(std::string_view url);

// The authority of an absolute address ("scheme://user:pw@host:port/..."), split. All
// views point into the address; `found` is false when it has no "://".
struct Authority {
  bool found = false;
  std::size_t begin = 0, end = 0;  // of the whole authority within the address
  std::string_view userInfo;       // before the last "@", without it; may be empty
  bool hasUserInfo = false;
  std::string_view host;  // IPv6 keeps its brackets
  std::string_view port;  // digits after the host's ":", "" when none
};
Authority authorityOf(std::string_view url);

// The address with the password of its user information shown as "***".
std::string maskPassword(std::string_view url);

// "Get <address with the password masked>", the context of every failed GET.
std::string getContext(std::string_view url);

// The "Referer" sent when a redirect leads from `from` to `to`: `from` without user
// information and fragment; "" (none sent) from https to http.
std::string refererFor(std::string_view from, std::string_view to);

// libcurl refuses blanks, control characters and raw non-ASCII bytes in an address;
// those are sent percent-encoded, as a browser would.
std::string encodeForCurl(std::string_view url);

// "ip:port", with brackets around an IPv6 address.
std::string hostPort(std::string host, long port);

struct UrlParts {
  std::string scheme, host;  // host without IPv6 brackets
  long port = 0;             // the scheme's default when none is given
};

// Parses an http(s) address; the error is the cause text.
Result<UrlParts> splitUrl(const std::string& url);

// Resolves `location` against `base`; the error is the cause text.
Result<std::string> resolveLocation(const std::string& base, const std::string& location);

}  // namespace vellix
