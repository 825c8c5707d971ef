/*
 * Computes SHA-256 through libcrypto's EVP interface, for bytes fed in pieces or for a whole file.
 * A Sha256 object owns one digest context: the constructor starts it, update feeds it and
 * hexDigest finalises it, so hexDigest comes last and once. digestFile drives such an object over
 * a read loop and counts the length in the same pass.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <new>
#include <vector>

#include "base/syserror.h"

namespace vellix {
namespace {

EVP_MD_CTX* ctxOf(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctxOf(ctx_), EVP_sha256(), nullptr) != 1) {
    // Freeing a null context does nothing, so both failures share this path; the destructor does
    // not run when a constructor throws.
    EVP_MD_CTX_free(ctxOf(ctx_));
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctxOf(ctx_));
}

void Sha256::update(const void* data, std::size_t len) {
  if (len > 0) EVP_DigestUpdate(ctxOf(ctx_), data, len);
}

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctxOf(ctx_), md, &n);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // High four bits first: the byte 0x4f gives "4f".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 s;
  s.update(data);
  return s.hexDigest();
}

Result<FileDigest> digestFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return pathError("open", path, noFollowErrno(errno));
  Sha256 s;
  FileDigest d;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's reason is saved first.
      int e = errno;
      ::close(fd);
      return pathError("read", path, e);
    }
    if (n == 0) break;
    s.update(buf.data(), static_cast<std::size_t>(n));
    d.length += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  d.sha256 = s.hexDigest();
  return d;
}

}  // namespace vellix
