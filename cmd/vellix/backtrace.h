#pragma once

// Writes the calling thread's stack to `fd`, as far as the system can tell it;
// for the last words of an internal error. Async-signal-safe where it writes
// anything.
void writeBacktrace(int fd);
