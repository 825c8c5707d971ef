#include "net/pagesink.h"

#include <string>

#include "net/transfer.h"
#include "store/pagestore.h"

namespace vellix {
namespace {

// Gathered into larger writes: a write per network read costs a file-system call for
// every few kilobytes (bench/README.md, "The data path": 8590 → about 2300 write calls
// for 200 large pages); 64 KiB is about what one round of the loop reads per transfer.
constexpr std::size_t kPageWriteChunk = 64 * 1024;

PageStore& storeOf(const Transfer& t) {
  return t.req.pageStore ? *t.req.pageStore : filePageStore();
}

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
  if (!a.page) {
    // Opened only once bytes are written, so waiting transfers hold no descriptor. The
    // file is empty unless an earlier attempt left bytes in it.
    Result<std::unique_ptr<PageWriter>> opened =
        storeOf(t).openForWrite(t.req.filePath, t.fileDirty);
    if (opened.err) {
      a.abort = Abort::FileFailed;
      a.abortCause = opened.err.message();
      return false;
    }
    a.page = std::move(opened.value);
  }
  t.fileDirty = true;
  Error err = a.page->write(a.pending.data(), a.pending.size());
  a.pending.clear();
  if (err) {
    a.abort = Abort::FileFailed;
    a.abortCause = err.message();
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
  if (t.fileDirty && !storeOf(t).truncate(t.req.filePath)) t.fileDirty = false;
}

void closePage(Transfer& t) {
  if (t.at.page) {
    (void)t.at.page->close();
    t.at.page.reset();
  }
}

}  // namespace vellix
