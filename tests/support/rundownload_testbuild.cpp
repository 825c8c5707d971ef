#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "front/downloadwith.h"
#include "rundownload.h"

// The test build of the command (vellix_testbuild): the end-to-end tests shorten its
// stall limit and retry backoff through VELLIX_TEST_STALL_MS and VELLIX_TEST_BACKOFF_MS,
// set its attempts per page with VELLIX_TEST_ATTEMPTS (1: any failure that spends
// an attempt fails the page), shorten the time a connection's setup may take with
// VELLIX_TEST_CONNECT_MS and the longest throttling it waits out with
// VELLIX_TEST_THROTTLE_MS, and VELLIX_TEST_INTERNAL_ERROR=<text> makes the download
// throw, to show the last words of an internal error. VELLIX_TEST_CHAIN_APART=1 sends
// the page views apart from the start, as on a lossy path; VELLIX_TEST_POOLS_TOGETHER=1
// puts HTTP/1.1-only and multiplexing transfers in one connection pool, so that only the
// crossing guard keeps their answers apart; VELLIX_TEST_GUARD_REPORT=1 prints how many
// requests the guard held back. VELLIX_TEST_KEEP_WORK_DIRS=1 leaves the working
// directories in place after the PDF is written, for tests of what a resumed run linked
// in. VELLIX_TEST_CURL_VERSION=1 prints the version number of
// the libcurl it runs on (as curl_version_info gives it, 0xXXYYZZ) and fetches nothing,
// for tests of one version's fault. The shipped command reads none of them.
namespace {

long number(const char* name, const char* what, long least, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (*end != '\0' || n < least) {
    std::fprintf(stderr, "%s must be a number of %s: %s\n", name, what, text);
    std::exit(2);
  }
  return n;
}

bool flag(const char* name) {
  const char* text = std::getenv(name);
  return text && std::string(text) == "1";
}

void override(const char* name, std::chrono::milliseconds& value) {
  value = std::chrono::milliseconds(number(name, "milliseconds", 0, value.count()));
}

}  // namespace

vellix::Error runDownload(const std::string& outDir, const std::string& size, const std::string& id,
                          const vellix::Logger& logger, vellix::Progress& progress,
                          vellix::Writer& pagePaths) {
  if (const char* what = std::getenv("VELLIX_TEST_INTERNAL_ERROR")) throw std::runtime_error(what);
  if (flag("VELLIX_TEST_CURL_VERSION")) {
    std::printf("libcurl %u\n", curl_version_info(CURLVERSION_NOW)->version_num);
    return {};
  }
  vellix::DownloadConfig config = vellix::defaultDownloadConfig();
  override("VELLIX_TEST_STALL_MS", config.client.stallTimeout);
  override("VELLIX_TEST_BACKOFF_MS", config.client.backoffBase);
  override("VELLIX_TEST_CONNECT_MS", config.client.connectTimeout);
  override("VELLIX_TEST_THROTTLE_MS", config.client.throttleBound);
  config.client.maxAttempts =
      static_cast<int>(number("VELLIX_TEST_ATTEMPTS", "attempts", 1, config.client.maxAttempts));
  config.progress = &progress;
  config.pagePaths = &pagePaths;
  config.client.chainApartAlways = flag("VELLIX_TEST_CHAIN_APART");
  config.client.poolsApart = !flag("VELLIX_TEST_POOLS_TOGETHER");
  config.keepWorkDirs = flag("VELLIX_TEST_KEEP_WORK_DIRS");
  std::uint64_t held = 0;
  config.client.crossingsHeld = &held;
  vellix::Error err = vellix::downloadBookWith(config, outDir, size, id, logger);
  if (flag("VELLIX_TEST_GUARD_REPORT")) {
    std::fprintf(stderr, "TEST: crossing guard held back %llu requests\n",
                 static_cast<unsigned long long>(held));
  }
  return err;
}
