#pragma once

#include <string>

#include "vellix/error.h"
#include "vellix/logger.h"
#include "vellix/progress.h"

// The command's download, with the configuration of its build.
vellix::Error runDownload(const std::string& outDir, const std::string& size, const std::string& id,
                          const vellix::Logger& logger, vellix::Progress& progress,
                          vellix::Writer& pagePaths);
