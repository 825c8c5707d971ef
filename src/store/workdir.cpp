/*
 * Makes, recognises and removes the directory that holds a run's page files, and names those
 * files. Making and recognising share the prefix and digit count below, and isWorkDirPage builds
 * on both the directory check and pageFileName, so a change to either name format changes which
 * paths it accepts. Nothing is kept between calls.
 */
#include "store/workdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/pathjoin.h"
#include "base/syserror.h"

namespace vellix {

namespace {

constexpr std::string_view kWorkDirPrefix = "vellix";
constexpr std::size_t kWorkDirDigits = 9;

}  // namespace

Result<std::string> makeWorkDir() {
  const std::string parent = tempLocation();
  std::random_device seed;
  std::mt19937_64 rng(seed());
  // The upper bound is the largest number of kWorkDirDigits digits, so the two must change
  // together. Smaller draws are padded with zeros: 42 gives "vellix000000042".
  std::uniform_int_distribution<unsigned> digits(0, 999999999);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%0*u", kWorkDirPrefix.data(),
                  static_cast<int>(kWorkDirDigits), digits(rng));
    std::string dir = slashJoin({parent, name});
    // mkdir is itself the test for a free name: EEXIST draws another number, while any other error
    // ends the search at once.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return pathError("mkdirtemp", slashJoin({parent, "vellix*"}), errno);
  }
  return pathError("mkdirtemp", slashJoin({parent, "vellix*"}), EEXIST);
}

Error removeWorkDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, noFollowErrno(errno));
  struct stat st {};
  // Never another user's directory, whatever took the name since a journal named it.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return pathError("remove", dir, EPERM);
  }
  // On success the stream owns fd and closedir closes it; only the failure path closes it
  // directly.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    return pathError("open", dir, e);
  }
  Error err;
  errno = 0;
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Relative to the directory opened above, so that nothing outside it is touched
    // even if its path were replaced meanwhile.
    if (::unlinkat(fd, entry->d_name, 0) != 0) {
      err = pathError("remove", slashJoin({dir, std::string(name)}), errno);
      break;
    }
    // readdir returns null both at the end and on failure, so errno must be zero before each call
    // for the check after the loop to tell them apart.
    errno = 0;
  }
  if (!err && errno != 0) err = pathError("readdir", dir, errno);
  ::closedir(d);
  if (err) return err;
  if (::rmdir(dir.c_str()) != 0) return pathError("remove", dir, errno);
  return {};
}

bool isWorkDirName(std::string_view name) {
  if (name.size() != kWorkDirPrefix.size() + kWorkDirDigits || !name.starts_with(kWorkDirPrefix)) {
    return false;
  }
  for (std::size_t i = kWorkDirPrefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string pageFileName(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "%06zu.jpg", index);
  return name;
}

bool isWorkDirPage(const std::string& path, std::size_t index, const std::string& tempRoot) {
  if (cleanPath(path) != path) return false;
  auto slash = path.rfind('/');
  if (slash == std::string::npos || path.substr(slash + 1) != pageFileName(index)) return false;
  const std::string dir = path.substr(0, slash);
  auto dirSlash = dir.rfind('/');
  if (dirSlash == std::string::npos) return false;
  const std::string name = dir.substr(dirSlash + 1);
  if (!isWorkDirName(name)) return false;
  // With tempRoot "/tmp" and index 7, "/tmp/vellix000000042/000007.jpg" passes; the same directory
  // under "/tmp/x" fails here.
  return slashJoin({tempRoot, name}) == dir;
}

}  // namespace vellix
