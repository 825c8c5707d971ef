/*
 * Tries a table of option setters in order on a throwaway libcurl handle and turns the first
 * refusal into an error with the option's name, libcurl's version and its reason.
 */
#include "front/curlcheck.h"

#include <curl/curl.h>

#include <string>

namespace vellix {

namespace {

struct RequiredOption {
  const char* name;
  CURLcode (*set)(CURL* easy);
};

const RequiredOption kRequired[] = {
    {"CURLOPT_PROTOCOLS_STR",
     [](CURL* e) { return curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"); }},
    {"CURLOPT_REDIR_PROTOCOLS_STR",
     [](CURL* e) { return curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"); }},
    {"CURLOPT_PREREQFUNCTION",
     [](CURL* e) {
       // curl_easy_setopt is variadic, so the null is passed with the callback's pointer type; a
       // bare 0 would go as an int.
       curl_prereq_callback none = nullptr;
       return curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, none);
     }},
    {"CURLOPT_QUICK_EXIT", [](CURL* e) { return curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L); }},
};

}  // namespace

Error checkCurlOptions(std::string_view refuseForTesting) {
  CURL* e = curl_easy_init();
  if (!e) return Error("libcurl could not make a handle");
  Error err;
  for (const RequiredOption& o : kRequired) {
    CURLcode rc = refuseForTesting == o.name ? CURLE_UNKNOWN_OPTION : o.set(e);
    if (rc != CURLE_OK) {
      err = Error("libcurl " + std::string(curl_version_info(CURLVERSION_NOW)->version) +
                  " refuses " + o.name + " (" + curl_easy_strerror(rc) +
                  "): vellix needs libcurl " + VELLIX_CURL_MIN + " or newer, with HTTP and HTTPS");
      // Leaves the loop instead of returning, so that the handle is still freed below.
      break;
    }
  }
  curl_easy_cleanup(e);
  return err;
}

}  // namespace vellix
