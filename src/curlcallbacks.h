#pragma once

#include <cstddef>

namespace vellix {

constexpr std::size_t kMaxHeaderBytes = 10485760;

// libcurl's callbacks; `user` is the Transfer. They fill the transfer's Attempt and end
// it (by returning 0) when a limit is crossed or the page file cannot be written.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
int onPrereq(void* user, char* connPrimaryIp, char* connLocalIp, int primaryPort, int localPort);

struct Transfer;
// Writes the page bytes the attempt still holds to its page file; false (with the
// attempt aborted and its cause set) when they cannot be written. Called before an
// attempt that ended is judged.
bool flushPageBytes(Transfer& t);

}  // namespace vellix
