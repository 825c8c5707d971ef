/*
 * Tests how a command line becomes a ParsedArgs, what the help text says to the byte, and which
 * size names are accepted. The parser's cases sit in one table that a single loop runs through
 * parseArgs. Sizes have a test of their own because parseArgs passes them on unchecked.
 */
#include "args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vellix::ParsedArgs;
using Kind = ParsedArgs::Kind;

// One command line, without the program's name, and what parseArgs must make of it. The defaults
// let a Usage, Version or Help row stop after its kind; the rows that expect a run spell out all
// three values.
struct Case {
  std::vector<std::string> args;
  Kind kind;
  std::string outDir = ".";
  std::string size = "medium";
  std::string id = "";
};

// Brackets make empty and blank arguments visible in a failure: {"-o", "", "b"} shows as
// [-o][][b].
std::string show(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(ParseArgs, Table) {
  // In a row, {} as the arguments is an empty command line, while {""} is one argument that is
  // empty. The first must give Usage, the second a run with an empty ID. Sizes such as "LARGE" or
  // "" are expected back as typed, since judging them is left to isSizeName.
  const std::vector<Case> cases = {
      // Version and help only as the first argument; the rest is not looked at.
      {{"-v"}, Kind::Version},
      {{"--version", "--bogus"}, Kind::Version},
      {{"-v", "-h"}, Kind::Version},
      {{"-h"}, Kind::Help},
      {{"--help", "bbb/0003", "extra"}, Kind::Help},
      {{"-h", "-v"}, Kind::Help},
      {{"bbb/0003", "-v"}, Kind::Usage},
      {{"bbb/0003", "-h"}, Kind::Usage},
      {{"-o", "out", "-h", "x"}, Kind::Usage},
      {{"--versio"}, Kind::Usage},
      {{"-V"}, Kind::Usage},

      // Plain runs and defaults.
      {{}, Kind::Usage},
      {{"bbb/0003"}, Kind::Run, ".", "medium", "bbb/0003"},
      {{"-s", "large", "-o", "out", "bbb/0003"}, Kind::Run, "out", "large", "bbb/0003"},
      {{"-o", "out", "-s", "large", "bbb/0003"}, Kind::Run, "out", "large", "bbb/0003"},

      // The three value forms, long and short.
      {{"-oout", "bbb/0003"}, Kind::Run, "out", "medium", "bbb/0003"},
      {{"-o=out", "bbb/0003"}, Kind::Run, "out", "medium", "bbb/0003"},
      {{"-o", "out", "bbb/0003"}, Kind::Run, "out", "medium", "bbb/0003"},
      {{"--out-dir", "out", "bbb/0003"}, Kind::Run, "out", "medium", "bbb/0003"},
      {{"--out-dir=out", "bbb/0003"}, Kind::Run, "out", "medium", "bbb/0003"},
      {{"-slarge", "b"}, Kind::Run, ".", "large", "b"},
      {{"-s=max", "b"}, Kind::Run, ".", "max", "b"},
      {{"--size", "small", "b"}, Kind::Run, ".", "small", "b"},
      {{"--size=small", "b"}, Kind::Run, ".", "small", "b"},
      {{"--outdir=out", "b"}, Kind::Usage},
      {{"--out-dirout", "b"}, Kind::Usage},

      // "=" splits at the first one; an attached value keeps its own "=".
      {{"--out-dir=a=b", "b"}, Kind::Run, "a=b", "medium", "b"},
      {{"-o==x", "b"}, Kind::Run, "=x", "medium", "b"},
      {{"-oa=b", "b"}, Kind::Run, "a=b", "medium", "b"},

      // Values that look like options.
      {{"-o", "-x", "bbb/0003"}, Kind::Usage},
      {{"-o", "-", "bbb/0003"}, Kind::Usage},
      {{"--size", "--", "b"}, Kind::Usage},
      {{"-o=-x", "bbb/0003"}, Kind::Run, "-x", "medium", "bbb/0003"},
      {{"-o-x", "bbb/0003"}, Kind::Run, "-x", "medium", "bbb/0003"},
      {{"--out-dir=-x", "bbb/0003"}, Kind::Run, "-x", "medium", "bbb/0003"},

      // Empty values: refused after "=", accepted as the next argument.
      {{"-o=", "bbb/0003"}, Kind::Usage},
      {{"--out-dir=", "bbb/0003"}, Kind::Usage},
      {{"--size=", "bbb/0003"}, Kind::Usage},
      {{"-s=", "bbb/0003"}, Kind::Usage},
      {{"-o", "", "bbb/0003"}, Kind::Run, "", "medium", "bbb/0003"},
      {{"--size", "", "b"}, Kind::Run, ".", "", "b"},

      // Each option once, all before the ID, nothing after it, a value required.
      {{"-o", "a", "-o", "b", "bbb/0003"}, Kind::Usage},
      {{"-o", "a", "--out-dir=b", "bbb/0003"}, Kind::Usage},
      {{"-s", "large", "--size", "max", "b"}, Kind::Usage},
      {{"bbb/0003", "-o", "out"}, Kind::Usage},
      {{"bbb/0003", "extra"}, Kind::Usage},
      {{"-o", "out"}, Kind::Usage},
      {{"-o"}, Kind::Usage},
      {{"--size"}, Kind::Usage},

      // Unknown and abbreviated names.
      {{"--out", "bbb/0003"}, Kind::Usage},
      {{"--siz=large", "bbb/0003"}, Kind::Usage},
      {{"-x", "bbb/0003"}, Kind::Usage},
      {{"-O", "out", "bbb/0003"}, Kind::Usage},
      {{"--OUT-DIR", "out", "bbb/0003"}, Kind::Usage},
      {{"--=x", "bbb/0003"}, Kind::Usage},
      {{"---", "bbb/0003"}, Kind::Usage},

      // "--" ends the options; the next argument is the ID whatever it is.
      {{"--", "-x/1"}, Kind::Run, ".", "medium", "-x/1"},
      {{"-x/1"}, Kind::Usage},
      {{"--", "-h"}, Kind::Run, ".", "medium", "-h"},
      {{"--", "--"}, Kind::Run, ".", "medium", "--"},
      {{"-s", "max", "--", "-o"}, Kind::Run, ".", "max", "-o"},
      {{"--"}, Kind::Usage},
      {{"--", "a", "b"}, Kind::Usage},
      {{"--", "-o", "x"}, Kind::Usage},
      {{"bbb/0003", "--"}, Kind::Usage},

      // A lone "-" and other odd IDs are passed on as typed.
      {{"-"}, Kind::Run, ".", "medium", "-"},
      {{"-o", "out", "-"}, Kind::Run, "out", "medium", "-"},
      {{""}, Kind::Run, ".", "medium", ""},
      {{" bbb/0003 "}, Kind::Run, ".", "medium", " bbb/0003 "},
      {{"--size=LARGE", "bbb/0003"}, Kind::Run, ".", "LARGE", "bbb/0003"},
  };
  // The checks are EXPECTs, so one failing row does not hide the rows after it.
  for (const auto& c : cases) {
    // Names the command line in a failure of this round; the trace ends with the loop body, so it
    // does not carry over to the next row.
    SCOPED_TRACE(show(c.args));
    const ParsedArgs got = vellix::parseArgs(c.args);
    // Compared as numbers, so a failure prints the two kinds as integers.
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(c.kind));
    // The other kinds carry no values worth comparing, and their rows hold only the defaults of
    // Case. Without this line those defaults would be checked as if they were expected results.
    if (c.kind != Kind::Run) continue;
    EXPECT_EQ(got.outDir, c.outDir);
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.id, c.id);
  }
}

TEST(HelpText, ExactBytes) {
  // The width of the left column: "Arguments:" is 10 characters and is followed by 8 blanks,
  // "Options:" is 8 and is followed by 10. The lines that look empty around the headings are made
  // of these 18 blanks, so trailing blanks are part of the expected text.
  const std::string col(18, ' ');
  const std::string expected =
      "\n"
      "Usage: vellix [-o=<PATH>] [-s=<SIZE>] ID\n"
      "\n"
      "Download books from https://books.test\n" +
      col + "\n" +
      "Arguments:        \n"
      "  ID              ID of the book to download. Copy the last two url parts on the "
      "overview page to get it (for example bbb/0003).\n" +
      col + "\n" +
      "Options:          \n"
      "  -v, --version   Show the version and exit\n"
      "  -o, --out-dir   save pdf in PATH (default \".\")\n"
      "  -s, --size      Size of the downloaded images. One of small, medium, large, max. "
      "(default \"medium\")\n";
  // The address passed in must turn up in the "Download books from" line, so the help names the
  // site it is given.
  EXPECT_EQ(vellix::helpText("https://books.test"), expected);
}

TEST(IsSizeName, ByteForByte) {
  // These are the same four names that the help text lists, "medium" being the default size of a
  // run.
  for (const char* ok : {"small", "medium", "large", "max"})
    EXPECT_TRUE(vellix::isSizeName(ok)) << ok;
  // Near misses: another case, a name cut short ("larg", "med"), a longer word that starts with a
  // valid one ("maximum"), and blanks at either end, which are not trimmed.
  for (const char* bad : {"", "LARGE", "Large", "larg", "large ", " max", "maximum", "med"})
    EXPECT_FALSE(vellix::isSizeName(bad)) << bad;
}

}  // namespace
