#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace vellix {

// libcurl's parsers, which the client borrows so that it reads an address or a date as
// the library that sends the request does: the one place besides the runner that
// calls libcurl.

// The host (an IPv6 address still in brackets) and port (the scheme's default where the
// address names none) of an absolute address as libcurl takes it (see encodeForCurl).
struct CurlAuthority {
  enum Result { Ok, NoHost, Invalid } result = Invalid;
  std::string host;
  long port = 0;
};
CurlAuthority curlAuthority(const std::string& encodedUrl);

// `location` resolved against `base`, both as libcurl takes them; nullopt when it cannot.
std::optional<std::string> curlResolve(const std::string& encodedBase,
                                       const std::string& encodedLocation);

// An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT" and the older forms) as a time; nullopt
// for what is no date.
std::optional<std::time_t> curlDate(const std::string& value);

}  // namespace vellix
