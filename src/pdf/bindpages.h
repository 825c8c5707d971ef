#pragma once

#include <string>
#include <vector>

#include "store/pagestore.h"
#include "vellix/error.h"
#include "vellix/logger.h"
#include "vellix/pdf.h"

namespace vellix {

// BindPages, reading the page files from `store` (the run's own, or a test's).
Error bindPages(const std::vector<PageFile>& pages, const std::string& output, Writer& paths,
                PageStore& store);

}  // namespace vellix
