#pragma once

#include <memory>

#include "net/runner.h"

namespace vellix {

// The runner over one libcurl multi handle (see Runner): at most
// `maxConnectionsPerHost` connections to one host at once.
std::unique_ptr<Runner> curlRunner(int maxConnectionsPerHost);

}  // namespace vellix
