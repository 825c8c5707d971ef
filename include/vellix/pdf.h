#pragma once

#include <string>

#include "vellix/error.h"

namespace vellix {

// Binds every readable image in `dir`, in byte order of the file names, into the
// PDF `output`, one page per image. Prints each opened entry's path on stdout.
Error ImgsToPdf(const std::string& dir, const std::string& output);

}  // namespace vellix
