#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vellix/error.h"

namespace vellix {

// SHA-256, fed in pieces of any size, so large files are hashed as they stream by.
// libcrypto's, which uses the CPU's SHA instructions: every page of a run is hashed, and a
// portable C++ loop cost more CPU than the whole download (about 120 MB/s against 900).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hexDigest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

std::string sha256Hex(std::string_view data);

struct FileDigest {
  std::uint64_t length = 0;
  std::string sha256;  // hex
  // The PageChecksum taken in the same pass, where there is one: what the binding checks
  // instead of the SHA-256 (see PdfWriter::registerJpeg).
  std::optional<std::uint64_t> checksum = std::nullopt;
};

// Reads the file at `path` once, through a fixed buffer.
Result<FileDigest> digestFile(const std::string& path);

}  // namespace vellix
