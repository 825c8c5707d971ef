// Markup read as written: tags found in text the way the tokenizer finds them, the class
// attributes after the first, and the repair of broken UTF-8.
#include "html/htmltext.h"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
constexpr std::size_t npos = std::string_view::npos;

TEST(HtmlText, FindsATagOnlyWhereItsNameEnds) {
  struct {
    std::string text;
    std::string_view name;
    std::size_t want;
  } cases[] = {
      {"x<noscript>", "noscript", 1},
      {"<NoScript a=1>", "noscript", 0},
      {"<noscript/>", "noscript", 0},
      {"<noscript\n>", "noscript", 0},
      {"<noscriptx><noscript>", "noscript", 11},
      {"<noscript", "noscript", npos},  // the text ends inside the name
      {"<noscrip>", "noscript", npos},
      {"< noscript>", "noscript", npos},
      {"</noscript >", "/noscript", 0},
      {"</NOSCRIPT>", "/noscript", 0},
      {"<noscript></noscript>", "/noscript", 10},
      {"</noscript", "/noscript", npos},
      {"<noscript\0>"s, "noscript", npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellix::findTag(c.text, 0, c.name), c.want) << c.text;
  }
  EXPECT_EQ(vellix::findTag("<b><b>", 1, "b"), 3u);
}

// How much of `tag` the parser takes for the start tag of an element in the body; npos
// when it makes no element of it.
std::size_t parsersTagLength(std::string_view tag) {
  const std::string html = "<body>" + std::string(tag);
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::size_t length = npos;
  const GumboVector& html_children = out->root->v.element.children;
  const auto* body = static_cast<const GumboNode*>(html_children.data[html_children.length - 1]);
  if (body->v.element.children.length > 0) {
    const auto* first = static_cast<const GumboNode*>(body->v.element.children.data[0]);
    if (first->type == GUMBO_NODE_ELEMENT) length = first->v.element.original_tag.length;
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return length;
}

TEST(HtmlText, TagEndsAtTheFirstGreaterThanOutsideQuotes) {
  struct {
    std::string_view tag;
    std::size_t want;
  } cases[] = {
      {"<noscript>", 10},
      {"<noscript>x>", 10},
      {"<noscript a=\">\">", 16},
      {"<noscript a='>' b=\"'>\">", 23},
      {"<noscript a=b>c>", 14},
      {"<noscript a= >", 14},
      {"<noscript a=\"x\"b='>'>", 21},  // no blank needed after a quoted value
      {"<noscript =\">\">", 13},         // a name may start with "=", and hold a quote
      {"<noscript a=x\">", 15},          // ... and of an unquoted value
      {"<noscript / a='>'/>", 19},
      {"<noscript a=\">", npos},
      {"<noscript a", npos},
      {"<noscript", npos},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellix::writtenTagEnd(c.tag, 0), c.want) << c.tag;
    EXPECT_EQ(parsersTagLength(c.tag), c.want) << c.tag;
  }
}

TEST(HtmlText, LaterClassValuesAsWritten) {
  using Values = std::vector<std::string_view>;
  struct {
    std::string_view tag;
    Values want;
  } cases[] = {
      {"<div class=a>", {}},
      {"<div class=a class=b>", {"b"}},
      {"<div class=\"a\" CLASS='b c' Class=&#45;d>", {"'b c'", "&#45;d"}},
      {"<div id=x class=a title='class=q' class=\"b\">", {"\"b\""}},
      {"<div class class=b class= >", {"b", ""}},
      {"<div class=a/class=b>", {}},  // "a/class=b" is one unquoted value
      {"<div class=a /class=b>", {"b"}},
      {"<div classes=a class=b class=c>", {"c"}},
      {"<b class=a class=\"x>y\">", {"\"x>y\""}},
      {"</p>", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellix::laterClassValues(c.tag), c.want) << c.tag;
  }
}

TEST(HtmlText, BrokenUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\x80", fffd},                                // a lone continuation byte
      {"\xC0\xAF", fffd + fffd},                     // overlong
      {"\xE0\x80\xAF", fffd + fffd + fffd},          // overlong, three bytes
      {"\xED\xA0\x80", fffd + fffd + fffd},          // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", fffd + fffd},                     // cut off
      {"x\xC3", "x" + fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellix::validUtf8(c.in), c.want) << c.in;
  }
}

}  // namespace
