#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/bytestream.h"
#include "base/fileio.h"
#include "vellix/error.h"

namespace vellix {

// The page files of a run, behind one seam: the client writes them, the driver puts an
// earlier run's copy in place, the binding reads them. The file system's store is the
// one a run uses; tests give the client and the driver one in memory that records what
// was touched and fails on cue (tests/unit/memory_page_store.h). Every error names the
// file ("write <path>: <reason>"), as the file system's own errors do.

// A page file open for writing, each write appended to what is there.
class PageWriter {
 public:
  virtual ~PageWriter() = default;
  // Writes all `len` bytes, or fails with "write <path>: <reason>".
  virtual Error write(const char* data, std::size_t len) = 0;
  // Closes the file; "close <path>: <reason>" when that fails. Writes after it fail.
  virtual Error close() = 0;
};

// A page file open for reading, at its start. ByteSource::read reads on from where the
// last read ended (the image-header reader); copyFromStart does not move that position.
class PageReader : public ByteSource {
 public:
  // The file's length now.
  virtual Result<std::uint64_t> size() = 0;
  // Hands `sink` exactly `size` bytes from the file's start, through `buf` (as
  // vellix::copyFromStart: a file shorter than `size` is a read failure with errnum 0).
  virtual CopyEnd copyFromStart(std::uint64_t size, std::span<char> buf,
                                const CopySink& sink) = 0;
};

// A page file on a descriptor that the caller opened and closes: the binding reads so a
// page it holds open itself.
class DescriptorReader : public PageReader {
 public:
  DescriptorReader(int fd, std::string path) : fd_(fd), src_(fd), path_(std::move(path)) {}
  long read(std::uint8_t* buf, std::size_t n) override { return src_.read(buf, n); }
  Result<std::uint64_t> size() override;
  CopyEnd copyFromStart(std::uint64_t size, std::span<char> buf, const CopySink& sink) override;

 protected:
  int fd() const { return fd_; }

 private:
  int fd_;
  FdSource src_;
  std::string path_;
};

class PageStore {
 public:
  virtual ~PageStore() = default;

  // Creates `path` empty, 0666 before the umask, emptying a file that is there; "open
  // <path>: <reason>" on failure. Nothing stays open: a page waiting for its turn holds
  // no descriptor.
  virtual Error create(const std::string& path) = 0;
  // Opens the page file `path`, made by create(), to write its bytes; `truncate` empties it
  // first (an earlier attempt's bytes are in it). "open <path>: <reason>" on failure.
  virtual Result<std::unique_ptr<PageWriter>> openForWrite(const std::string& path,
                                                           bool truncate) = 0;
  // Empties the page file `path` of what an earlier attempt left in it.
  virtual Error truncate(const std::string& path) = 0;
  // Puts the earlier run's copy `from` in place as the page file `to`, which is removed
  // first: a hard link where the file system allows, else a copy (which does not follow
  // a symbolic link at `from`).
  virtual Error placeEarlier(const std::string& from, const std::string& to) = 0;
  // Opens `path` to bind it; "open <path>: <reason>" on failure. Never waits on a FIFO.
  virtual Result<std::unique_ptr<PageReader>> openForRead(const std::string& path) = 0;
};

// The file system's store, for the whole process (it holds no state).
PageStore& filePageStore();

}  // namespace vellix
