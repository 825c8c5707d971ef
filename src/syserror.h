#pragma once

#include <string>
#include <string_view>

#include "vellix/error.h"

namespace vellix {

// The platform's reason for an errno value in lower case ("no such file or directory").
std::string errnoText(int errnum);

// A file system failure worded "<op> <path>: <reason>", e.g. "open /x: permission denied".
Error pathError(std::string_view op, std::string_view path, int errnum);

}  // namespace vellix
