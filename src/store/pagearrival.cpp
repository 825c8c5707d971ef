#include "store/pagearrival.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fileio.h"
#include "base/syserror.h"

namespace vellix {

void PageArrival::feed(const char* data, std::size_t len) {
  sha_.update(data, len);
  sum_.update(data, len);
  jpeg_.feed(reinterpret_cast<const std::uint8_t*>(data), len);
}

std::string PageArrival::refusal() const {
  const ImageFormat kind = jpeg_.kind();
  if (kind == ImageFormat::Unknown || (kind == ImageFormat::Jpeg && !jpeg_.unembeddable())) return {};
  return jpeg_.problem();
}

std::string PageArrival::damage() const {
  if (jpeg_.kind() != ImageFormat::Jpeg || !jpeg_.broken() || jpeg_.unembeddable()) return {};
  return jpeg_.problem();
}

namespace {

PageFileCheck checked(PageArrival& arrival) {
  PageFileCheck c;
  c.problem = arrival.problem();
  c.digest.length = arrival.length();
  c.digest.sha256 = arrival.digest();
  c.digest.checksum = arrival.checksum();
  return c;
}

// Read through a fixed buffer: a page may be any size.
constexpr std::size_t kCheckBuffer = 256 * 1024;

}  // namespace

Result<PageFileCheck> checkPageFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return pathError("open", path, noFollowErrno(errno));
  PageArrival arrival;
  std::vector<char> buf(kCheckBuffer);
  const CopyEnd end = copyFromStart(fd, std::nullopt, buf, [&](const char* p, std::size_t n) {
    arrival.feed(p, n);
    return 0;
  });
  ::close(fd);
  if (end) return pathError("read", path, end.errnum);
  return checked(arrival);
}

Result<PageFileCheck> checkPage(PageReader& page, const std::string& path) {
  Result<std::uint64_t> size = page.size();
  if (size.err) return size.err;
  PageArrival arrival;
  std::vector<char> buf(kCheckBuffer);
  const CopyEnd end = page.copyFromStart(size.value, buf, [&](const char* p, std::size_t n) {
    arrival.feed(p, n);
    return 0;
  });
  if (end) return pathError("read", path, end.errnum);
  return checked(arrival);
}

}  // namespace vellix
