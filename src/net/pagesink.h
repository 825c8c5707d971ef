#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "net/retrypolicy.h"

namespace vellix {

struct Transfer;
class PageArrival;
class PageStore;
class PageWriter;

// Where a page image's bytes go as they arrive: checked (digest, image format, see
// PageArrival), gathered into larger writes, and written to the page file, which a
// retry empties first. Every function leaves the cause in the attempt's abort fields
// when it fails.
//
// The loop works on a page's first 96 KiB itself (up to its first scan header at least,
// so that a body that can never be a page is refused as soon as it can be told; and a
// medium page whole, for which handing over costs more than the work), and hands the rest
// in 64 KiB pieces to one worker thread, which digests, checks and writes them in order.
// At most a few pieces wait for it, whatever the number of pages in flight; when all are
// out, the loop waits until one is done.

// Takes `len` bytes of the 200 body of `t`'s attempt; false when the attempt must end
// (not an image, damaged, or the file cannot be written).
bool takePageBytes(Transfer& t, const char* data, std::size_t len);

// Writes the page bytes the attempt still holds to its page file and waits until every
// piece is digested, checked and written; false (with the attempt aborted and its cause
// set) when one could not be written or the bytes are damaged. Called before an attempt
// that ended is judged: the attempt's PageArrival is then whole and the loop's again.
bool flushPageBytes(Transfer& t);

// After an attempt ended as its transport saw it whole: marks it damaged when the page
// that arrived is not whole after all (libcurl's length check misses a body cut short
// where its Content-Length was cut too).
void checkWholePage(Transfer& t, bool endedWhole);

// Empties the page file of what an earlier attempt left in it, before the next one.
void forgetEarlierBytes(Transfer& t);

// Waits for the attempt's pieces, then closes its page file, if it opened one.
void closePage(Transfer& t);

// One attempt's page work while the worker has part of it. Fields below `worker's` are
// touched by the worker while pieces are out, and by the loop only once they are done.
struct PageJob {
  ~PageJob();  // waits for its pieces

  // The loop's.
  bool started = false;       // a piece was handed over
  bool handedOver = false;    // the worker feeds `arrival` from here on
  std::size_t pendingFed = 0;  // leading bytes of the attempt's pending, fed already
  int outstanding = 0;        // pieces the worker has yet to finish (under its lock)

  // The worker's.
  PageStore* store = nullptr;
  std::string path;
  bool truncate = false;  // the first open empties the file (an earlier attempt's bytes)
  PageArrival* arrival = nullptr;
  std::unique_ptr<PageWriter> writer;
  Abort verdict = Abort::None;
  std::string cause;
  std::atomic<bool> failed{false};  // verdict is set (written before it)
};

}  // namespace vellix
