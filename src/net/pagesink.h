#pragma once

#include <cstddef>

namespace vellix {

struct Transfer;

// Where a page image's bytes go as they arrive: checked (digest, image format, see
// PageArrival), gathered into larger writes, and written to the page file, which a
// retry empties first. Every function leaves the cause in the attempt's abort fields
// when it fails.

// Takes `len` bytes of the 200 body of `t`'s attempt; false when the attempt must end
// (not an image, damaged, or the file cannot be written).
bool takePageBytes(Transfer& t, const char* data, std::size_t len);

// Writes the page bytes the attempt still holds to its page file; false (with the
// attempt aborted and its cause set) when they cannot be written. Called before an
// attempt that ended is judged.
bool flushPageBytes(Transfer& t);

// After an attempt ended as its transport saw it whole: marks it damaged when the page
// that arrived is not whole after all (libcurl's length check misses a body cut short
// where its Content-Length was cut too).
void checkWholePage(Transfer& t, bool endedWhole);

// Empties the page file of what an earlier attempt left in it, before the next one.
void forgetEarlierBytes(Transfer& t);

// Closes the attempt's page file, if it opened one.
void closePage(Transfer& t);

}  // namespace vellix
