/*
 * Checks SHA-256 hashing through three ways in: the one-call sha256Hex, a Sha256 object fed in
 * pieces, and digestFile, which reads from disk. Only sha256Hex is held to fixed digests; the
 * pieces and the file are compared with what it gives for the same bytes, so those tests lean on
 * the fixed table. The file tests put the process id in their paths, so that two runs at once do
 * not collide.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using vellix::Sha256;
using vellix::sha256Hex;

TEST(Sha256, StandardVectors) {
  struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths around the padding boundary (55, 56 and 64 bytes).
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& c : cases) {
    // The length labels the row, as a million letters would swamp the output. Two rows are 56
    // bytes long; the expected digest tells them apart.
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(sha256Hex(c.input), c.digest);
  }
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7 + i / 13);
  const std::string whole = sha256Hex(data);
  for (std::size_t step : {1u, 3u, 63u, 64u, 65u, 1000u}) {
    SCOPED_TRACE(step);
    Sha256 s;
    // substr cuts the last piece short: with a step of 1000 all pieces are full, with 64 the 79th
    // holds the 8 bytes left after 78 × 64 = 4992.
    for (std::size_t i = 0; i < data.size(); i += step) s.update(data.substr(i, step));
    EXPECT_EQ(s.hexDigest(), whole);
  }
}

TEST(Sha256, DigestFileReadsTheWholeFile) {
  const std::string path =
      std::filesystem::temp_directory_path() / ("vellix-sha-" + std::to_string(::getpid()));
  const std::string data(700 * 1024 + 17, 'x');  // more than one read buffer
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before digestFile opens it.
  std::ofstream(path, std::ios::binary) << data;
  auto d = vellix::digestFile(path);
  ASSERT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.value.length, data.size());
  EXPECT_EQ(d.value.sha256, sha256Hex(data));
  std::remove(path.c_str());
  EXPECT_EQ(vellix::digestFile(path).err.message(), "open " + path + ": no such file or directory");
}

// A page file that became a symbolic link is refused in the same words on every
// system (FreeBSD's O_NOFOLLOW answers EMLINK where Linux and macOS answer ELOOP).
TEST(Sha256, DigestFileRefusesASymbolicLink) {
  const std::string path =
      std::filesystem::temp_directory_path() / ("vellix-sha-link-" + std::to_string(::getpid()));
  // The target does not exist on purpose: an open that followed the link would report a missing
  // file, not the link error expected below.
  ASSERT_EQ(::symlink("vellix-no-such-target", path.c_str()), 0);
  EXPECT_EQ(vellix::digestFile(path).err.message(),
            "open " + path + ": too many levels of symbolic links");
  std::remove(path.c_str());
}
