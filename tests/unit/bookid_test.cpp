/*
 * Tests how normalizeBookId turns what a user typed, a bare ID or the address of a page on the
 * site, into the plain two-part ID. One table holds accepted forms, another refused ones with the
 * reason expected in the message, and a last test changes the base address.
 */
#include "vellix/bookid.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The refusal test spells this address out in its expected texts, so the two must change together.
constexpr const char* kBase = "https://library.example";

// A bare ID loses outer blanks and surplus slashes. An address gives its last two path parts,
// without query and fragment; its host may be in upper case, and ":443" counts as no port for
// https.
TEST(NormalizeBookId, AcceptedForms) {
  const struct {
    std::string given, id;
  } cases[] = {
      {"bbb/0003", "bbb/0003"},
      {"  bbb/0003\t", "bbb/0003"},
      {"bbb/0003/", "bbb/0003"},
      {"/bbb/0003", "bbb/0003"},
      {" //bbb/0003// \n", "bbb/0003"},
      {"bbb//0003", "bbb/0003"},
      {"-x/1", "-x/1"},
      {"https://library.example/en/view/bbb/0003", "bbb/0003"},
      {"https://library.example/en/bbb/0003/", "bbb/0003"},
      {"https://LIBRARY.example:443/en/thumbs/bbb/0003?page=2#top", "bbb/0003"},
      {" HTTPS://library.example/bbb/0003 ", "bbb/0003"},
      {"https://library.example/bbb//0003//", "bbb/0003"},
  };
  for (const auto& c : cases) {
    vellix::Result<std::string> r = vellix::normalizeBookId(c.given, kBase);
    EXPECT_FALSE(r.err) << "[" << c.given << "]: " << r.err.message();
    EXPECT_EQ(r.value, c.id) << "[" << c.given << "]";
  }
}

// A query is dropped from an address but not from a bare ID, so "bbb/0003?x" is refused. An
// address typed without its scheme is taken as a bare ID with too many parts.
TEST(NormalizeBookId, RefusedFormsSayWhatAnIdIs) {
  const struct {
    std::string given, why;
  } cases[] = {
      {"", "is not two parts"},
      {"  / ", "is not two parts"},
      {"-", "is not two parts"},
      {"bbb", "is not two parts"},
      {"a/b/c", "is not two parts"},
      {"bbb/00 03", "is not two parts"},
      {"bbb/0003?x", "is not two parts"},
      {"../0003", "is not two parts"},
      {"library.example/en/view/bbb/0003", "is not two parts"},
      {"https://other.example/en/view/bbb/0003", "is not an address on https://library.example"},
      {"https://library.example.evil/bbb/0003", "is not an address on https://library.example"},
      {"https://library.example:8443/bbb/0003", "is not an address on https://library.example"},
      {"http://library.example/bbb/0003", "is not an address on https://library.example"},
      {"ftp://library.example/bbb/0003", "is not an address on https://library.example"},
      {"https://[::1/bbb/0003", "is not a valid address"},
      {"https://library.example/", "does not end in a book ID"},
      {"https://library.example/0003", "does not end in a book ID"},
      {"https://library.example/en/../0003", "does not end in a book ID"},
  };
  for (const auto& c : cases) {
    vellix::Result<std::string> r = vellix::normalizeBookId(c.given, kBase);
    // The message is read next, so a form wrongly accepted ends the test here and shows the ID it
    // gave.
    ASSERT_TRUE(r.err) << "[" << c.given << "] gave " << r.value;
    // The input is quoted as typed, with its blanks, not in the trimmed form.
    EXPECT_EQ(r.err.message(),
              "book ID \"" + c.given + "\" " + c.why +
                  ": an ID is the last two parts of the address of the book's overview page"
                  " (for example bbb/0003), or that address on https://library.example");
  }
}

TEST(NormalizeBookId, HostComesFromTheBaseUrl) {
  vellix::Result<std::string> r = vellix::normalizeBookId("https://books.test:8443/x/bbb/0003/",
                                                  "https://books.test:8443");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value, "bbb/0003");
  // Without a port, https means 443, which does not match the 8443 of the base.
  EXPECT_TRUE(vellix::normalizeBookId("https://books.test/bbb/0003", "https://books.test:8443").err);
}

}  // namespace
