/*
 * Borrows libcurl's URL and date parsers and returns plain C++ values. The two URL functions copy
 * each part out and free libcurl's memory before returning.
 */
#include "net/curlparse.h"

#include <curl/curl.h>

#include <cstdlib>

namespace vellix {

CurlAuthority curlAuthority(const std::string& encodedUrl) {
  CurlAuthority a;
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, encodedUrl.c_str(), 0);
  char* host = nullptr;
  char* port = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  // The flag fills in the scheme's port where the address names none, such as 443 for https, so
  // port is set whenever rc is OK.
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  if (rc == CURLUE_NO_HOST) {
    a.result = CurlAuthority::NoHost;
  } else if (rc == CURLUE_OK) {
    a.result = CurlAuthority::Ok;
    a.host = host;
    a.port = std::atol(port);
  }
  // curl_free accepts null, so a pointer that a failed step left unset needs no check.
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return a;
}

std::optional<std::string> curlResolve(const std::string& encodedBase,
                                       const std::string& encodedLocation) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, encodedBase.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    // Set over an address already held, a relative one is resolved against it: "c" over the path
    // /a/b gives /a/c.
    rc = curl_url_set(u, CURLUPART_URL, encodedLocation.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &out, 0);
  std::optional<std::string> r;
  if (rc == CURLUE_OK) r = std::string(out);
  curl_free(out);
  curl_url_cleanup(u);
  return r;
}

std::optional<std::time_t> curlDate(const std::string& value) {
  const std::time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return when;
}

}  // namespace vellix
