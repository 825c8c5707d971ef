#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vellix/error.h"

namespace vellix {

// SHA-256, fed in pieces of any size, so large files are hashed as they stream by.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest as 64 lower-case hex digits; the object is spent afterwards.
  std::string hexDigest();

 private:
  void block(const std::uint8_t* p);

  std::array<std::uint32_t, 8> h_;
  std::array<std::uint8_t, 64> buf_{};
  std::size_t used_ = 0;
  std::uint64_t total_ = 0;
};

std::string sha256Hex(std::string_view data);

struct FileDigest {
  std::uint64_t length = 0;
  std::string sha256;  // hex
};

// Reads the file at `path` once, through a fixed buffer.
Result<FileDigest> digestFile(const std::string& path);

}  // namespace vellix
