#include "front/outdircheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/pathjoin.h"
#include "base/syserror.h"

namespace vellix {

namespace {

bool writable(const std::string& path, int mode) {
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0;
}

// What makeDirAll(path) would answer, walking the path as it does but asking
// instead of making. `made` tells whether the directory would be new.
Error wouldMakeDirAll(const std::string& path, bool& made) {
  made = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  const int statErr = errno;
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const std::size_t slash = end == 0 ? std::string::npos : path.rfind('/', end - 1);
  std::string parent = ".";
  bool parentMade = false;
  if (slash != std::string::npos && slash > 0) {
    parent = path.substr(0, slash);
    if (Error err = wouldMakeDirAll(parent, parentMade)) return err;
  } else if (slash == 0) {
    parent = "/";
  }
  made = true;
  // A parent made by this run is this run's to write in.
  if (parentMade) return {};
  if (path.empty()) return pathError("mkdir", path, ENOENT);
  if (statErr != ENOENT) return pathError("mkdir", path, statErr);
  if (!writable(parent, W_OK | X_OK)) return pathError("mkdir", path, errno);
  return {};
}

// What opening the PDF for writing in an existing directory would answer (see
// OutputFile::open). A symbolic link at the PDF's place is left to that step.
Error wouldOpenOutput(const std::string& dir, const std::string& pdfPath) {
  struct stat st {};
  if (::lstat(pdfPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
  if (::stat(pdfPath.c_str(), &st) != 0) {
    if (errno != ENOENT) return pathError("open", pdfPath, errno);
    if (!writable(dir, W_OK | X_OK)) return pathError("open", pdfPath, errno);
    return {};
  }
  if (S_ISDIR(st.st_mode)) return pathError("open", pdfPath, EISDIR);
  // An older PDF that may be written is replaced even where its directory is not
  // writable (in place), so only the file itself is asked.
  if (!writable(pdfPath, W_OK)) return pathError("open", pdfPath, errno);
  return {};
}

}  // namespace

Error checkOutDir(const std::string& outDir, const std::string& pdfName) {
  bool made = false;
  if (Error err = wouldMakeDirAll(outDir, made)) return err;
  if (made) return {};
  return wouldOpenOutput(outDir, slashJoin({outDir, pdfName}));
}

}  // namespace vellix
