/*
 * Writes up to 64 frames of the calling thread's stack to a descriptor.
 */
#include <execinfo.h>

#include "backtrace.h"

void writeBacktrace(int fd) {
  void* frames[64];
  const int depth = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, depth, fd);
}
