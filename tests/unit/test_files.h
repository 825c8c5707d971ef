#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace testfiles {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The smallest file that the arrival check takes for a whole JPEG: a comment holding `tag`
// (so that two tags give two files), a 1 × 1 grey frame of the process `sof`, a scan with two
// bytes of data. Nothing decodes it; a reader would find its tables missing.
inline std::string tinyJpeg(const std::string& tag, unsigned char sof = 0xC0) {
  const std::size_t comLen = tag.size() + 2;
  std::string j = {'\xFF', '\xD8', '\xFF', '\xFE', static_cast<char>(comLen >> 8),
                   static_cast<char>(comLen & 0xFF)};
  j += tag;
  j += std::string{'\xFF', static_cast<char>(sof), 0, 11, 8, 0, 1, 0, 1, 1, 1, 0x11, 0};
  j += std::string{'\xFF', '\xDA', 0, 8, 1, 1, 0, 0, 63, 0, 0x12, 0x34, '\xFF', '\xD9'};
  return j;
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A fresh directory under the system's temporary location, removed with its contents.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellix-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Sets an environment variable for the scope, then puts back what was there.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(const char* n, const std::string& value) : name(n) {
    if (const char* v = std::getenv(n)) old = v;
    ::setenv(n, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) {
      ::setenv(name.c_str(), old->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

}  // namespace testfiles
