// Linked into the test-only build of the command: the output file takes the
// path of a system without O_TMPFILE, a named temporary file.
#include "store/outputfile.h"

namespace {

const bool forced = [] {
  vellix::OutputFile::tempFileForTesting(vellix::OutputFile::TempFileForTesting::Named);
  return true;
}();

}  // namespace
