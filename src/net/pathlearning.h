#pragma once

#include "net/hostqueue.h"
#include "net/runner.h"
#include "net/transfer.h"

namespace vellix {

// What an attempt that ended with `code` tells its host's queue about the path: the
// protocol the host answers in, whether an image's answer came on a new connection, and
// whether a connection to it has lost packets (the runner's sockets say; `alwaysApart`
// takes the page views apart from the start).
void learnPath(HostQueue& hosts, const Transfer& t, int code, const HandleFacts& handle,
               const Runner& runner, bool alwaysApart);

}  // namespace vellix
