#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "args.h"
#include "backtrace.h"
#include "rundownload.h"
#include "vellix/bookid.h"
#include "vellix/logger.h"
#include "vellix/progress.h"
#include "vellix/vellix.h"  // baseUrl

namespace {

constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;
constexpr int kStatusInternal = 2;

// Last resort for an exception that escaped, on any thread: say what it was, show
// where, and end with the internal-failure status without running destructors that
// other threads may still depend on.
[[noreturn]] void onTerminate() {
  std::string msg = "vellix: internal error: ";
  if (std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      msg += e.what();
    } catch (...) {
      msg += "unknown exception";
    }
  } else {
    msg += "terminate called";
  }
  msg += "\n";
  auto err = vellix::fdWriter(STDERR_FILENO);
  err->write(msg);
  writeBacktrace(STDERR_FILENO);
  std::_Exit(kStatusInternal);
}

int run(const std::vector<std::string>& args) {
  auto out = vellix::fdWriter(STDOUT_FILENO);
  auto err = vellix::fdWriter(STDERR_FILENO);
  const vellix::Logger logger = vellix::initLogger(vellix::discardWriter(), out, out, err);

  const vellix::ParsedArgs parsed = vellix::parseArgs(args);
  switch (parsed.kind) {
    case vellix::ParsedArgs::Kind::Version:
      err->write(std::string(vellix::kVersion) + "\n");
      return 0;
    case vellix::ParsedArgs::Kind::Help:
      err->write(vellix::helpText(vellix::baseUrl()));
      return 0;
    case vellix::ParsedArgs::Kind::Usage:
      err->write("Error: incorrect usage\n" + vellix::helpText(vellix::baseUrl()));
      return kStatusUsage;
    case vellix::ParsedArgs::Kind::Run:
      break;
  }

  if (!vellix::isSizeName(parsed.size)) {
    logger.Error.print("SIZE must be one of: " + vellix::sizeNamesText());
    return kStatusFailed;
  }
  // What a user pastes: an overview address, or the ID with a slash or blank too many.
  const vellix::Result<std::string> id = vellix::normalizeBookId(parsed.id, vellix::baseUrl());
  if (id.err) {
    logger.Error.print(id.err.message());
    return kStatusFailed;
  }
  // Before the first request, so that an unusable -o or libcurl costs no download.
  if (const vellix::Error early = vellix::checkBeforeDownload(parsed.outDir, id.value)) {
    logger.Error.print(early.message());
    return kStatusFailed;
  }

  // Drawn on standard error only when it is a terminal and the log lines cannot reach
  // it by another route; the download feeds it and clears it before it returns.
  const auto progress = vellix::makeTerminalProgress(STDERR_FILENO, STDOUT_FILENO);
  const vellix::Error e =
      runDownload(parsed.outDir, parsed.size, id.value, logger, *progress, *out);
  if (e) logger.Error.print(e.message());
  // On a terminal only: what was made, or what a rerun resumes from, below the lines
  // the streams carry.
  if (const std::string closing = progress->closingLine(); !closing.empty()) {
    err->write(closing + "\n");
  }
  return e ? kStatusFailed : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(onTerminate);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  try {
    return run(args);
  } catch (...) {
    onTerminate();
  }
}
