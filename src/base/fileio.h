#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "vellix/error.h"

namespace vellix {

// Creates `path` with all missing parents, each made with `mode`; an existing
// directory is fine.
Error makeDirAll(const std::string& path, mode_t mode = 0777);

// How a copy ended: `side` names the end that failed, with its errno. A source that
// ends before the bytes asked for is a read failure with errnum 0.
struct CopyEnd {
  enum class Side { None, Read, Write };
  Side side = Side::None;
  int errnum = 0;
  explicit operator bool() const { return side != Side::None; }
};

// Takes the copied bytes: returns 0, or the errno of the write that failed.
using CopySink = std::function<int(const char* data, std::size_t len)>;

// Copies the file open at `from`, from its start, to `sink` through `buf`: exactly
// `size` bytes when given, else up to its end. Reads with pread, so the file's
// offset is left alone.
CopyEnd copyFromStart(int from, std::optional<std::uint64_t> size, std::span<char> buf,
                      const CopySink& sink);

}  // namespace vellix
