/*
 * Pins down, as tables of inputs and results, how cleanPath shortens a path and how slashJoin
 * joins parts with slashes and cleans the result.
 */
#include "base/pathjoin.h"

#include <gtest/gtest.h>

namespace {

using vellix::cleanPath;
using vellix::slashJoin;

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b///c", "a/b/c"},
      {"a/b/", "a/b"},
      {"./a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"../../a/b/../..", "../.."},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/a/b/../../..", "/"},
      {"..a/.b/...", "..a/.b/..."},
      {"abc/def/../../..", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "in: " << c.in;
}

TEST(SlashJoin, JoinsNonEmptyPartsAndCleans) {
  EXPECT_EQ(slashJoin({"/tmp/vellix123456789", "000000.jpg"}), "/tmp/vellix123456789/000000.jpg");
  EXPECT_EQ(slashJoin({"/tmp/", "/x.jpg"}), "/tmp/x.jpg");
  EXPECT_EQ(slashJoin({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(slashJoin({".", "bbb_0003.pdf"}), "bbb_0003.pdf");
  // The joined path is cleaned as a whole, so a ".." inside one part cancels the element before
  // it: out/sub/../x.pdf becomes out/x.pdf.
  EXPECT_EQ(slashJoin({"out/sub/..", "x.pdf"}), "out/x.pdf");
  EXPECT_EQ(slashJoin({"..", "x"}), "../x");
  EXPECT_EQ(slashJoin({"/", ".."}), "/");
  // Empty parts are skipped, not joined, so nothing is left and the result is that of cleaning an
  // empty path: "." and not "/".
  EXPECT_EQ(slashJoin({"", ""}), ".");
  EXPECT_EQ(slashJoin({}), ".");
  // A name with dots is not an element of its own.
  EXPECT_EQ(slashJoin({"d", ".hidden"}), "d/.hidden");
}

}  // namespace
