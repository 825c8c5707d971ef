// The selector on its own: which texts it reads, and which element on a path from the
// root it matches, without a parser in between.
#include "html/selector.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using vellix::Selector;

// White space around the text and around ">" is ignored, and type names may be in capitals. A
// combinator without a compound on both sides, an empty class name, or other CSS syntax such as
// ids, attributes, "+" and lists makes parse return no value instead of being skipped.
TEST(Selector, ReadsTypeAndClassSelectorsJoinedByChildOrDescendant) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"div.thumbnail-image > a", true},
      {"div.thumbnail-image>a", true},
      {"  DIV.a \t>\n A  ", true},
      {"ul.download-page-list > li > a", true},
      {"*", true},
      {"* > a", true},
      {".a.b", true},
      {"div p a", true},
      {"x_y-1.\xC3\xA9", true},  // names may hold non-ASCII bytes
      {"", false},
      {" ", false},
      {"div >", false},
      {"> a", false},
      {"div > > a", false},
      {"div..x", false},
      {"div.", false},
      {"div[class]", false},
      {"a:first-child", false},
      {"div + a", false},
      {"div ~ a", false},
      {"div, a", false},
      {"#id", false},
      {"div*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Selector::parse(c.text).has_value(), c.valid) << c.text;
  }
  // One "a" and 63 more make 64 compounds, the longest selector accepted; one more has to be
  // refused.
  std::string longest = "a";
  for (int i = 1; i < 64; ++i) longest += " a";
  EXPECT_TRUE(Selector::parse(longest));
  EXPECT_FALSE(Selector::parse(longest + " a")) << "65 compounds";
}

// One element of a path: "div" or "div.a.b" (its first class attribute), with the
// words of later class attributes after a "|": "div.a|b c".
struct PathElement {
  // Type and classes are copies because the dots are rewritten; the later words are views into the
  // spec, which must outlive the element. The paths here are string literals.
  std::string type, classes;
  std::vector<std::string_view> later;
};

// For example, "div.a.b|c d" gives type "div", classes "a b" and later words "c" and "d", while
// "b|y" leaves classes empty.
PathElement element(std::string_view spec) {
  PathElement e;
  const std::size_t bar = spec.find('|');
  // Without a bar, find returns npos and substr takes the whole spec; the type below relies on the
  // same when there is no dot.
  const std::string_view first = spec.substr(0, bar);
  const std::size_t dot = first.find('.');
  e.type = std::string(first.substr(0, dot));
  if (dot != std::string_view::npos) {
    e.classes = std::string(first.substr(dot + 1));
    for (char& c : e.classes) c = c == '.' ? ' ' : c;
  }
  if (bar != std::string_view::npos) {
    std::string_view rest = spec.substr(bar + 1);
    while (!rest.empty()) {
      const std::size_t sp = rest.find(' ');
      e.later.push_back(rest.substr(0, sp));
      // The npos test ends the loop: npos + 1 wraps to 0, so substr would return the same last
      // word again and again.
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
  }
  return e;
}

// Whether the last element of the path, root first, is matched by the whole selector.
bool matchesLast(const Selector& sel, const std::vector<std::string_view>& path) {
  // The root has no parent or ancestors, so both start at 0, and an empty path matches nothing on
  // the way.
  Selector::Matches parent = 0, ancestors = 0, m = 0;
  std::vector<PathElement> elements;
  for (std::string_view spec : path) elements.push_back(element(spec));
  for (const PathElement& e : elements) {
    m = sel.match({e.type, e.classes, e.later}, parent, ancestors);
    // Added only after the match, so an element is never its own ancestor: "a a" must not match a
    // lone "a". Parent is replaced at each step, while ancestors keeps all the matches seen so
    // far.
    ancestors |= m;
    parent = m;
  }
  return sel.matchesWhole(m);
}

// Type names match in either case, class names only exactly. In "div > p a" on section, div, p, b,
// a, the p has div as its parent and the a finds that p above b, so it matches; with a section
// between div and p it does not.
TEST(Selector, MatchesTheLastElementOfAPath) {
  struct {
    const char* selector;
    std::vector<std::string_view> path;
    bool want;
  } cases[] = {
      {"div.thumbnail-image > a", {"html", "body", "div.thumbnail-image", "a"}, true},
      {"div.thumbnail-image > a", {"div.thumbnail-image", "span", "a"}, false},
      {"div.thumbnail-image > a", {"div.x.thumbnail-image", "a"}, true},
      {"div.thumbnail-image > a", {"div.Thumbnail-Image", "a"}, false},
      {"div.thumbnail-image > a", {"div.thumbnail-images", "a"}, false},
      {"div.thumbnail-image > a", {"p.thumbnail-image", "a"}, false},
      {"div.thumbnail-image > a", {"DIV.thumbnail-image", "A"}, true},
      {"div.thumbnail-image > a", {"div.thumbnail-image", "a", "a"}, false},
      {"div.thumbnail-image > a", {"div.thumbnail-image"}, false},
      {"div.thumbnail-image a", {"div.thumbnail-image", "span", "b", "a"}, true},
      {"ul.download-page-list > li > a", {"ul.download-page-list", "li", "a"}, true},
      {"ul.download-page-list > li > a", {"ul.download-page-list", "li", "span", "a"}, false},
      {"ul.download-page-list > li > a", {"ol.download-page-list", "li", "a"}, false},
      // The descendant combinator reaches past any depth, the child one only one step.
      {"div p > a", {"div", "section", "p", "a"}, true},
      {"div > p a", {"section", "div", "p", "b", "a"}, true},
      {"div > p a", {"div", "section", "p", "a"}, false},
      {"a a", {"a", "a"}, true},
      {"a a", {"a"}, false},
      {"* > a", {"a"}, false},
      {"* > a", {"html", "a"}, true},
      // Later class attributes count for the class test, in any order.
      {"b.z", {"b.a|y z"}, true},
      {"b.z.a", {"b.a|y z"}, true},
      {"b.q", {"b.a|y z"}, false},
      {"div.thumbnail-image > a", {"div.x|thumbnail-image", "a"}, true},
      {".y", {"b|y"}, true},
  };
  for (const auto& c : cases) {
    const auto sel = Selector::parse(c.selector);
    // Fatal on purpose, since dereferencing an empty optional below would be undefined.
    ASSERT_TRUE(sel) << c.selector;
    std::string path;
    for (auto p : c.path) path += std::string(p) + " / ";
    EXPECT_EQ(matchesLast(*sel, c.path), c.want) << c.selector << " on " << path;
  }
}

// Space, tab, line feed, form feed and carriage return separate words. A vertical tab does not,
// though isspace accepts it, nor does a no-break space (C2 A0 in UTF-8). The name must be a whole
// word, so a longer one that contains it fails.
TEST(Selector, ClassWordsAreSplitAtHtmlWhiteSpaceOnly) {
  struct {
    const char* list;
    bool has;
  } cases[] = {
      {"thumbnail-image", true},   {"x thumbnail-image", true}, {"x\tthumbnail-image", true},
      {"\nthumbnail-image\n", true}, {"\fthumbnail-image", true}, {"x\rthumbnail-image", true},
      {"x\vthumbnail-image", false}, {"x\xC2\xA0thumbnail-image", false}, {"", false},
      {"thumbnail-image-x", false}, {"my-thumbnail-image", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellix::hasClassWord(c.list, "thumbnail-image"), c.has) << c.list;
  }
}

}  // namespace
