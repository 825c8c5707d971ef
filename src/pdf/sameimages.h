#pragma once

#include <string>
#include <vector>

#include "vellix/pdf.h"

namespace vellix {

// The pages whose images are byte for byte one another's, as a site serves one placeholder
// for every scan it cannot serve: one sentence per set of such pages, in the order of each
// set's first page ("pages 17, 18 and 40 have the same image"; a run of three or more pages
// as "pages 3 to 9"). Told by the digest each page arrived with, so nothing is
// read again. Empty when every image is a page's own.
std::vector<std::string> sameImageLines(const std::vector<PageFile>& pages);

}  // namespace vellix
