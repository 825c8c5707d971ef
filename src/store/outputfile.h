#pragma once

#include <sys/types.h>

#include <string>

#include "vellix/error.h"

namespace vellix {

// The file a document is streamed into, and how it takes the place of the
// output once complete. An older output stays as it was until commit(), on
// every failure and on every death of the process, with one exception: a
// writable output in a directory that is not writable can only be overwritten
// in place, so a failure while commit() copies it in leaves it part-written.
//
// - The new file is made beside the output (beside the target of a symbolic
//   link at the output path, so the link stays) and renamed over it.
// - On Linux it is made with O_TMPFILE and has no name until commit(): the
//   kernel frees it on any death. Elsewhere, and where /proc cannot name it,
//   it has a hidden temporary name ".<name>.tmp<random>", removed by a handler
//   for SIGINT, SIGTERM, SIGHUP and SIGPIPE that then re-raises the signal, so
//   the process still ends by it. Should the unnamed file still fail to be
//   named at commit(), its content is copied to such a named file.
// - The file and its directory are synced to stable storage (syncFile).
// - An existing output that the process may not write is refused ("open
//   <output>: permission denied"), as opening it for writing would be; its mode
//   (and owner, where the process may set it) passes to the new file. New
//   files get 0666 less the umask.
//
// One OutputFile is live at a time in a process (the signal handler has room
// for one name).
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // discard() unless committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Prepares a file to write `output`'s new content into; fd() is then open
  // for writing at offset 0. Errors read "open <output>: <reason>".
  Error open(const std::string& output);
  int fd() const { return fd_; }

  // Syncs the written file and puts it at the output path. Errors name the
  // output: "sync ...", "close ...", "write ..." (in-place copy), "open ..."
  // (rename).
  Error commit();
  // Drops what was written; the older output is not touched.
  void discard();

  // Test seam: which temporary file open() makes, as on a system where
  // - Named: there are no unnamed files (O_TMPFILE);
  // - ProcCannotName: /proc does not name an unnamed file, so none is used;
  // - NothingCanName: an unnamed file cannot be linked at commit(), so its
  //   content is copied to a named one.
  enum class TempFileForTesting { Default, Named, ProcCannotName, NothingCanName };
  static void tempFileForTesting(TempFileForTesting mode);

 private:
  enum class Kind { None, Unnamed, Named, Staged, Direct };

  int openNamed();  // 0 or an errno value
  Error openStaged();
  Error nameUnnamed();
  Error copyIntoPlace();
  Error copyContent(int from, int to) const;

  std::string output_;  // as given, for error texts
  std::string target_;  // the file that is replaced: the output with links resolved
  std::string dir_;     // target_'s directory
  std::string tmpPath_; // Named: the temporary file's name
  Kind kind_ = Kind::None;
  int fd_ = -1;
};

}  // namespace vellix
