#pragma once

#include <string>

#include "vellix/error.h"

namespace vellix {

// Tells before a download whether its last steps could not make the output
// directory `outDir` (with its parents) or open `pdfName` in it, so that a run does
// not fetch a whole book only to fail there. Creates nothing and writes nothing; the
// error is the one those steps would give ("mkdir file: not a directory",
// "open out/bbb_0003.pdf: permission denied"). Passing is no promise: the file
// system may change during the download, and the later steps still check.
Error checkOutDir(const std::string& outDir, const std::string& pdfName);

}  // namespace vellix
