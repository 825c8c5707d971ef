#pragma once

#include <string>

namespace vellix {

// Makes what was written to `fd` reach stable storage. On macOS that takes
// F_FULLFSYNC: its fsync only hands the data to the drive, whose cache may lose
// it on power loss. Where F_FULLFSYNC is refused (some file systems), and
// everywhere else, fsync. Returns 0 or an errno value.
int syncFile(int fd);

// The same for the directory `dir`, to make a rename or link in it durable.
// Returns 0 or an errno value.
int syncDirectory(const std::string& dir);

}  // namespace vellix
