#pragma once

#include <string>

#include "driver/download.h"
#include "vellix/error.h"
#include "vellix/logger.h"

namespace vellix {

// The configuration of a normal run: the built-in base URL and default limits.
DownloadConfig defaultDownloadConfig();

// A book's run on the real parts: one client for the whole run, set as `config` says, the
// site at config.baseUrl read through it, the pages bound by BindPages. See downloadBook.
Error downloadBookWith(const DownloadConfig& config, const std::string& outDir,
                       const std::string& size, const std::string& id, const Logger& logger);

}  // namespace vellix
