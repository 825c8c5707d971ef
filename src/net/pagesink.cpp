#include "net/pagesink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/syserror.h"
#include "net/transfer.h"

namespace vellix {
namespace {

// Gathered into larger writes: a write per network read costs a file-system call for
// every few kilobytes (bench/README.md, "The data path": 8590 → about 2300 write calls
// for 200 large pages); 64 KiB is about what one round of the loop reads per transfer.
constexpr std::size_t kPageWriteChunk = 64 * 1024;

}  // namespace

bool takePageBytes(Transfer& t, const char* data, std::size_t len) {
  Attempt& a = t.at;
  if (a.arrival) {
    a.arrival->feed(data, len);
    std::string why = a.arrival->refusal();
    const bool final = !why.empty();
    if (!final) why = a.arrival->damage();
    if (!why.empty()) {
      a.abort = final ? Abort::NotImage : Abort::Damaged;
      a.abortCause = std::move(why);
      return false;
    }
  }
  if (a.pending.empty()) a.pending.reserve(kPageWriteChunk);
  a.pending.append(data, len);
  return a.pending.size() < kPageWriteChunk || flushPageBytes(t);
}

bool flushPageBytes(Transfer& t) {
  Attempt& a = t.at;
  if (a.pending.empty() || a.abort != Abort::None) return a.abort == Abort::None;
  if (a.fd < 0) {
    // Opened only once bytes are written, so waiting transfers hold no descriptor. The
    // file is empty unless an earlier attempt left bytes in it: truncating an empty file
    // anyway makes ext4 write the file back on close, which costs CPU for nothing.
    int flags = O_WRONLY | O_CLOEXEC | (t.fileDirty ? O_TRUNC : 0);
    a.fd = ::open(t.req.filePath.c_str(), flags);
    if (a.fd < 0) {
      a.abort = Abort::FileFailed;
      a.abortCause = pathError("open", t.req.filePath, errno).message();
      return false;
    }
  }
  t.fileDirty = true;
  int err = writeAll(a.fd, a.pending.data(), a.pending.size());
  a.pending.clear();
  if (err) {
    a.abort = Abort::FileFailed;
    a.abortCause = pathError("write", t.req.filePath, err).message();
    return false;
  }
  return true;
}

void checkWholePage(Transfer& t, bool endedWhole) {
  Attempt& a = t.at;
  if (!endedWhole || a.status != 200 || !a.arrival || a.abort != Abort::None) return;
  if (std::string problem = a.arrival->problem(); !problem.empty()) {
    a.abort = Abort::Damaged;
    a.abortCause = std::move(problem);
  }
}

void forgetEarlierBytes(Transfer& t) {
  if (t.fileDirty && ::truncate(t.req.filePath.c_str(), 0) == 0) t.fileDirty = false;
}

void closePage(Transfer& t) {
  if (t.at.fd >= 0) {
    ::close(t.at.fd);
    t.at.fd = -1;
  }
}

}  // namespace vellix
