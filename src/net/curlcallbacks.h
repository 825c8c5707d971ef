#pragma once

#include <cstddef>

namespace vellix {

// libcurl's callbacks; `user` is the attempt's EasyHandle. They hand what comes in to
// the handle's AttemptEvents and end the attempt (by returning 0, or aborting the
// request) when those say so.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
int onPrereq(void* user, char* connPrimaryIp, char* connLocalIp, int primaryPort, int localPort);

}  // namespace vellix
