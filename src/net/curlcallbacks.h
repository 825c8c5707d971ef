#pragma once

#include <cstddef>

namespace vellix {

// Only a bound against a server that sends header lines without end: real answers
// carry a few kilobytes, and what the bound holds in memory (10 MiB, counted across
// redirects' and 1xx answers' lines) is small beside the pages a run keeps in flight.
constexpr std::size_t kMaxHeaderBytes = 10485760;

// libcurl's callbacks; `user` is the Transfer. They fill the transfer's Attempt and end
// it (by returning 0) when a limit is crossed or the page file cannot be written.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
int onPrereq(void* user, char* connPrimaryIp, char* connLocalIp, int primaryPort, int localPort);

struct Transfer;

// After an attempt ended as its transport saw it whole: marks it cut when its body came
// encoded and the encoded stream never reached its end (see BodyDecoder).
void checkWholeBody(Transfer& t, bool endedWhole);

}  // namespace vellix
