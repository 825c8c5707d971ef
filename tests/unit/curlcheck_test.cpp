/*
 * Checks that the libcurl in use accepts the options the client needs, and that a refusal yields
 * one message with the option's name, the running version and the minimum version.
 */
#include "front/curlcheck.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(CheckCurlOptions, TheBuildsLibcurlTakesThemAll) {
  vellix::Error err = vellix::checkCurlOptions();
  EXPECT_FALSE(err) << err.message();
}

TEST(CheckCurlOptions, ARefusedOptionIsNamedWithTheVersions) {
  for (const char* name : {"CURLOPT_PROTOCOLS_STR", "CURLOPT_REDIR_PROTOCOLS_STR",
                           "CURLOPT_PREREQFUNCTION", "CURLOPT_QUICK_EXIT"}) {
    vellix::Error err = vellix::checkCurlOptions(name);
    ASSERT_TRUE(err) << name;
    // regex_match has to cover the whole message, so text added before or after it fails too.
    EXPECT_TRUE(std::regex_match(
        err.message(), std::regex("libcurl [0-9][^ ]* refuses " + std::string(name) +
                                  " \\(.+\\): vellix needs libcurl " VELLIX_CURL_MIN
                                  " or newer, with HTTP and HTTPS")))
        << err.message();
  }
}

}  // namespace
