#include <unistd.h>

#include "backtrace.h"

// POSIX has no way to walk the stack: say so rather than stay silent, so that
// a report of an internal error shows why it has no trace.
void writeBacktrace(int fd) {
  static const char kText[] = "(no stack trace in this build)\n";
  (void)!::write(fd, kText, sizeof kText - 1);
}
