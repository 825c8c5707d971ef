#pragma once

#include <string>

#include "vellix/error.h"
#include "vellix/logger.h"

namespace vellix {

// Binds every readable image in `dir`, in byte order of the file names, into the
// PDF `output`, one page per image. Writes each opened entry's path as a line to
// `paths`, one write per line, as soon as it is opened.
Error ImgsToPdf(const std::string& dir, const std::string& output, Writer& paths);

}  // namespace vellix
