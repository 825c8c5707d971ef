#include "html/html.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "html/gumboarena.h"  // threadCpuTime

namespace {

using namespace std::string_literals;
using vellix::HtmlDocument;
using Hrefs = std::vector<std::optional<std::string>>;
using vellix::Result;

constexpr const char* kThumbs = "div.thumbnail-image > a";
constexpr const char* kSizes = "ul.download-page-list > li > a";

Hrefs selectIn(const HtmlDocument& doc, std::string_view selector, std::string_view attribute) {
  auto r = doc.selectAttr(selector, attribute);
  EXPECT_FALSE(r.err) << r.err.message();
  return r.value;
}

Hrefs select(const std::string& html, const char* selector, const char* attribute = "href") {
  auto doc = HtmlDocument::parse(html);
  EXPECT_FALSE(doc.err) << doc.err.message();
  return selectIn(doc.value, selector, attribute);
}

struct Case {
  const char* name;
  std::string html;
  const char* selector;
  Hrefs want;
};

// Keeps the listed test names short: the markup itself is in the case table.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Selection : public testing::TestWithParam<Case> {};

TEST_P(Selection, FindsTheAnchorsABrowserWouldPlace) {
  const Case& c = GetParam();
  EXPECT_EQ(select(c.html, c.selector), c.want);
}

// Tree construction decides where an anchor ends up; the expectations follow the
// HTML5 algorithm, not the nesting as written.
INSTANTIATE_TEST_SUITE_P(
    Markup, Selection,
    testing::Values(
        Case{"thumbnails_page",
             "<!DOCTYPE html><html><body><div id=\"thumbs\">"
             "<div class=\"thumbnail-image\"><a href=\"/en/view/bbb/0003?page=1\"><img "
             "src=\"t1.jpg\"></a></div>\n"
             "<div class=\"thumbnail-image\"><a href=\"/en/view/bbb/0003?page=2\"><img "
             "src=\"t2.jpg\"></a></div>"
             "</div></body></html>",
             kThumbs,
             {"/en/view/bbb/0003?page=1", "/en/view/bbb/0003?page=2"}},
        Case{"anchor_without_href_stays_in_the_list",
             "<div class=thumbnail-image><a href=1></a></div>"
             "<div class=thumbnail-image><a name=x></a></div>"
             "<div class=thumbnail-image><a href=3></a></div>",
             kThumbs,
             {"1", std::nullopt, "3"}},
        Case{"empty_href_is_a_value",
             "<div class=thumbnail-image><a href>x</a></div>",
             kThumbs,
             {""}},
        Case{"grandchild_does_not_match",
             "<div class=thumbnail-image><span><a href=1></a></span></div>",
             kThumbs,
             {}},
        Case{"class_among_other_words",
             "<div class=\"x thumbnail-image\"><a href=1></a></div>",
             kThumbs,
             {"1"}},
        Case{"class_is_case_sensitive",
             "<div class=\"Thumbnail-Image\"><a href=1></a></div>",
             kThumbs,
             {}},
        Case{"class_must_be_a_whole_word",
             "<div class=\"thumbnail-images\"><a href=1></a></div>"
             "<div class=\"my-thumbnail-image\"><a href=2></a></div>",
             kThumbs,
             {}},
        Case{"class_split_at_tab_lf_ff_cr",
             "<div class=\"x\tthumbnail-image\"><a href=tab></a></div>"
             "<div class=\"x\nthumbnail-image\ny\"><a href=lf></a></div>"
             "<div class=\"\fthumbnail-image\f\"><a href=ff></a></div>"
             "<div class=\"x\rthumbnail-image\"><a href=cr></a></div>",
             kThumbs,
             {"tab", "lf", "ff", "cr"}},
        Case{"vertical_tab_and_nbsp_do_not_split",
             "<div class=\"x\vthumbnail-image\"><a href=vt></a></div>"
             "<div class=\"x\xC2\xA0thumbnail-image\"><a href=nbsp></a></div>",
             kThumbs,
             {}},
        Case{"names_ignore_case",
             "<DIV CLASS=\"thumbnail-image\"><A HREF=\"/x\">X</A></DIV>",
             kThumbs,
             {"/x"}},
        Case{"character_references_decoded",
             "<div class=thumbnail-image><a href=\"/v?a=1&amp;b=2&#x26;c=&lt;3&gt;\"></a></div>"
             "<div class=thumbnail&#x2d;image><a href='&quot;q&quot;'></a></div>",
             kThumbs,
             {"/v?a=1&b=2&c=<3>", "\"q\""}},
        // A legacy named reference without ";" followed by "=" or a letter stays
        // as written inside an attribute value (query strings rely on this).
        Case{"unterminated_reference_in_query_kept",
             "<div class=thumbnail-image><a href=\"/v?a=1&copy=2&not;\"></a></div>",
             kThumbs,
             {"/v?a=1&copy=2\xC2\xAC"}},
        Case{"duplicate_attributes_first_href_any_class",
             "<div class=\"x\" class=\"thumbnail-image\"><a href=\"first\" href=\"second\"></a>"
             "</div>"
             "<div class=thumbnail-image class=x><a HREF=one href=two></a></div>"
             "<div class=x CLASS='y thumbnail-image z'><a href=three></a></div>",
             kThumbs,
             {"first", "one", "three"}},
        Case{"later_class_attribute_decoded",
             "<div class=\"x\" class=\"thumbnail&#45;image\"><a href=1></a></div>"
             "<div class=x class='y thumbnail-image&Tab;z'><a href=2></a></div>"
             "<div class=x class=thumbnail&#x2D;image><a href=3></a></div>",
             kThumbs,
             {"1", "2", "3"}},
        // Scripting is on in a browser, so noscript content is text: the gallery's
        // fallback copies of its thumbnails are not pages.
        Case{"noscript_in_body_is_text",
             "<div class=thumbnail-image><a href=1></a></div>"
             "<noscript><div class=thumbnail-image><a href=copy1></a></div></noscript>"
             "<div class=thumbnail-image><noscript><a href=copy2></a></noscript><a href=2></a>"
             "</div>"
             "<NoScript><div class=thumbnail-image></NOSCRIPT ><a href=3></a></div>"
             "<table><noscript><div class=thumbnail-image><a href=copy3></a></div></noscript>"
             "</table>",
             kThumbs,
             {"1", "2"}},
        // In the head, gumbo closes the noscript at the first element that may not
        // stand there and places the rest in the body.
        Case{"noscript_in_head_is_text",
             "<html><head><noscript><div class=thumbnail-image><a href=copy></a></div>"
             "</noscript></head><body><div class=thumbnail-image><a href=1></a></div>",
             kThumbs,
             {"1"}},
        // The text ends at the first </noscript>, whatever it seems to be inside.
        Case{"noscript_text_ends_at_its_end_tag",
             "<noscript><!--</noscript><div class=thumbnail-image><a href=1></a></div>-->"
             "<noscript><script></noscript><div class=thumbnail-image><a href=2></a></div>"
             // In SVG a noscript is an ordinary element; the div breaks out of it.
             "<svg><noscript><div class=thumbnail-image><a href=3></a></div></noscript></svg>"
             "<template><noscript><textarea></noscript></template>"
             "<div class=thumbnail-image><a href=4></a></div>"
             "<noscript><div class=thumbnail-image><a href=unterminated></a></div>",
             kThumbs,
             {"1", "2", "3", "4"}},
        // Each noscript's text hides the next one from a parse that reads it as markup.
        Case{"noscript_chain_each_hiding_the_next",
             "<noscript><!--</noscript><noscript><!--</noscript><noscript><!--</noscript>"
             "<div class=thumbnail-image><a href=1></a></div>-->"
             "<div class=thumbnail-image><a href=2></a></div>",
             kThumbs,
             {"1", "2"}},
        // A "<noscript" in a comment, in an attribute value or in a select (where the tag
        // is dropped) starts no text.
        Case{"noscript_where_no_element_starts_is_markup",
             "<!--<noscript>--><div class=thumbnail-image><a href=1></a></div><!--</noscript>-->"
             "<div class=thumbnail-image><a title='<noscript>' href=2></a></div>"
             "<p title='</noscript>'>"
             "<div class=thumbnail-image><select><noscript></select><a href=3></a></noscript>"
             "</div>"
             "<noscript title='a>b'><div class=thumbnail-image><a href=copy></a></div></noscript>",
             kThumbs,
             {"1", "2", "3"}},
        // gumbo copies a formatting element into every paragraph it reopens in; each copy
        // has the later class attributes of the tag.
        Case{"copies_of_a_formatting_element_keep_its_later_classes",
             "<p><b class=a class=y href=1 class=z>x</p><p>x</p><p>x</p><p><i class=w>x</i>",
             "b.z",
             {"1", "1", "1", "1"}},
        // <a> directly in a table is foster-parented out in front of the table,
        // which makes it a child of the div; the one in the cell is not.
        Case{"foster_parented_anchor_moves_into_the_div",
             "<div class=thumbnail-image><table><a href=moved>m</a><tr><td><a "
             "href=cell>c</a></td></tr></table></div>",
             kThumbs,
             {"moved"}},
        // A second <a> closes the first one, so both are children of the div.
        Case{"nested_anchor_closes_the_first",
             "<div class=thumbnail-image><a href=1>one<a href=2>two</a></div>",
             kThumbs,
             {"1", "2"}},
        // The </div> closes the span as well, so the anchor lands in the body.
        Case{"end_tag_closes_inner_elements",
             "<div class=thumbnail-image><span></div><a href=1></a>",
             kThumbs,
             {}},
        // <p> cannot hold a div: the div ends the paragraph and becomes its sibling.
        Case{"paragraph_closed_by_div",
             "<p class=thumbnail-image><div class=thumbnail-image><a href=1></a></div>",
             kThumbs,
             {"1"}},
        Case{"document_order_across_nesting",
             "<div class=thumbnail-image><a href=1></a>"
             "<div class=thumbnail-image><a href=2></a><b><a href=no></a></b></div>"
             "<a href=3></a></div>"
             "<section><div class=thumbnail-image><a href=4></a></div></section>",
             kThumbs,
             {"1", "2", "3", "4"}},
        // Matches come in tree order: the fostered anchor precedes the table even
        // though its start tag follows the cell's.
        Case{"order_is_tree_order_after_foster_parenting",
             "<div class=thumbnail-image><table><tr><td><div class=thumbnail-image><a "
             "href=incell></a></div></td></tr><a href=fostered></a></table></div>",
             kThumbs,
             {"fostered", "incell"}},
        Case{"template_contents_are_not_in_the_document",
             "<div class=thumbnail-image><template><a href=t></a></template><a href=1></a></div>"
             "<template><div class=thumbnail-image><a href=t2></a></div></template>",
             kThumbs,
             {"1"}},
        Case{"template_element_itself_matches",
             "<div class=thumbnail-image><template href=t><a href=in></a></template></div>",
             "div.thumbnail-image > template",
             {"t"}},
        Case{"svg_anchor_with_xlink_href",
             "<div class=thumbnail-image><svg><a xlink:href=x></a></svg></div>"
             "<div class=thumbnail-image><svg></svg><a href=1></a></div>",
             kThumbs,
             {"1"}},
        Case{"download_list",
             "<ul class=\"download-page-list\">"
             "<li><a href=\"https://img.example/p/1/small\">s</a></li>"
             "<li><a href=\"https://img.example/p/1/medium\">m</a>"
             "<li><a href=\"https://img.example/p/1/large\">l</a>"
             "<li><span><a href=\"https://img.example/p/1/nested\"></a></span>"
             "<li><a href=\"https://img.example/p/1/max\">x</a>"
             "</ul>"
             "<ol class=\"download-page-list\"><li><a href=ol></a></li></ol>"
             "<ul class=\"download-page-list\"><a href=direct></a><li><a>none</a></li></ul>",
             kSizes,
             {"https://img.example/p/1/small", "https://img.example/p/1/medium",
              "https://img.example/p/1/large", "https://img.example/p/1/max", std::nullopt}},
        // NUL and invalid UTF-8 turn into U+FFFD, which breaks the class word.
        Case{
            "nul_and_invalid_utf8_replaced",
            "<div class=\"thumb\0nail-image\"><a href=no></a></div>"
            "<div class=thumbnail-image><a href=\"a\0b\">x\0</a></div>"
            "<div class=thumbnail-image><a href=\"c\xFF\"></a></div>"
            "<div class=thumbnail-image><a href=\"\xED\xA0\x80\xC0\xAF\xF4\x90\x80\x80\"></a></div>"
            "<div class=thumbnail-image><a href=\"&#x99999999;x&#x110000;&#xD800;\"></a></div>"s,
            kThumbs,
            {"a\xEF\xBF\xBD"
             "b",
             "c\xEF\xBF\xBD",
             "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
             "\xEF\xBF\xBD\xEF\xBF\xBD",
             "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Selector, SyntaxVariantsAndUnsupportedSelectors) {
  const std::string html =
      "<div class=\"thumbnail-image big\"><a href=1></a><p><a href=2></a></p></div>"
      "<div class=thumbnail-image><a href=3></a></div>";
  struct {
    const char* selector;
    Hrefs want;
  } cases[] = {
      {"div.thumbnail-image>a", {"1", "3"}},
      {"  DIV.thumbnail-image \t>\n A  ", {"1", "3"}},
      {"div.thumbnail-image.big > a", {"1"}},
      {"div.big.thumbnail-image > a", {"1"}},
      {".big > a", {"1"}},
      {"div.thumbnail-image a", {"1", "2", "3"}},
      {"div p > a", {"2"}},
      {"body * > a", {"1", "2", "3"}},
      {"a", {"1", "2", "3"}},
      {"div.missing > a", {}},
      {"", {}},
      {"div >", {}},
      {"> a", {}},
      {"div..x > a", {}},
      {"div[class] > a", {}},
      {"a:first-child", {}},
      {"div + a", {}},
      {"div, a", {}},
  };
  auto doc = HtmlDocument::parse(html);
  ASSERT_FALSE(doc.err);
  for (const auto& c : cases) {
    EXPECT_EQ(selectIn(doc.value, c.selector, "href"), c.want) << c.selector;
  }
  EXPECT_EQ(selectIn(doc.value, "div.thumbnail-image > a", "HREF"), (Hrefs{"1", "3"}));
  EXPECT_EQ(selectIn(doc.value, "div.big", "class"), (Hrefs{"thumbnail-image big"}));
}

TEST(HtmlDocument, EmptyAndMovedFromDocumentsSelectNothing) {
  HtmlDocument empty;
  EXPECT_TRUE(selectIn(empty, "a", "href").empty());
  auto parsed = HtmlDocument::parse("<a href=1></a>");
  ASSERT_FALSE(parsed.err);
  HtmlDocument moved = std::move(parsed.value);
  EXPECT_EQ(selectIn(moved, "a", "href"), (Hrefs{"1"}));
  auto blank = HtmlDocument::parse("");
  ASSERT_FALSE(blank.err);
  EXPECT_TRUE(selectIn(blank.value, "a", "href").empty());
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A tree this deep overflows the stack of anything that recurses per level,
// including the parser library's own teardown.
TEST(HtmlDocument, DeepNestingAndManyAnchors) {
  constexpr int kDepth = 200000;
  std::string html = "<div class=thumbnail-image><a href=top></a></div>" +
                     repeat("<div class=thumbnail-image><a href=same></a></div>", 5000) +
                     repeat("<span>", kDepth) +
                     "<div class=thumbnail-image><a href=bottom></a></div>";
  auto doc = HtmlDocument::parse(html);
  ASSERT_FALSE(doc.err) << doc.err.message();
  Hrefs got = selectIn(doc.value, kThumbs, "href");
  ASSERT_EQ(got.size(), 5002u);
  EXPECT_EQ(got.front(), "top");
  EXPECT_EQ(got[5000], "same");
  EXPECT_EQ(got.back(), "bottom");
  EXPECT_EQ(selectIn(doc.value, "span span span", "href").size(), kDepth - 2u);
}

// Nested divs cost the tree builder time quadratic in the depth (minutes for
// this input); the parse is cut off instead.
TEST(HtmlDocument, HostileInputHitsTheLimits) {
  const std::string deep = repeat("<div>", 200000);
  HtmlDocument::Limits slow = HtmlDocument::Limits::forInput(deep.size());
  slow.maxCpu = std::chrono::milliseconds(300);
  auto r = HtmlDocument::parse(deep, slow);
  EXPECT_EQ(r.err.message(), "html: document too complex to parse");

  const std::string many = repeat("<p class=x>", 100000);
  HtmlDocument::Limits small = HtmlDocument::Limits::forInput(many.size());
  small.maxBytes = 4 << 20;
  r = HtmlDocument::parse(many, small);
  EXPECT_EQ(r.err.message(), "html: document too large");

  // This markup trips an assertion inside gumbo; the parse fails instead of the run.
  r = HtmlDocument::parse("<table><svg><foreignObject><![CDATA[x]]>m");
  EXPECT_EQ(r.err.message(), "html: parser failed on this document");
  r = HtmlDocument::parse("<div class=thumbnail-image><a href=1></a></div>");
  ASSERT_FALSE(r.err) << "a parse after an abandoned one works: " << r.err.message();

  // Each parse settles which "<noscript" tags are elements only up to the next one
  // here, as each one's text reopens a textarea that hides the next; a page that needs
  // this many parses is given up at once.
  auto chain = [](int n) {
    return "<svg><noscript><div></noscript>" +
           repeat("<noscript></textarea><textarea></noscript>", n) +
           "<div class=thumbnail-image><a href=1></a></div>";
  };
  r = HtmlDocument::parse(chain(2));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(selectIn(r.value, kThumbs, "href"), (Hrefs{"1"}));
  r = HtmlDocument::parse(chain(3));
  EXPECT_EQ(r.err.message(), "html: document too complex to parse");

  // The same inputs parse within the default limits' memory bound.
  r = HtmlDocument::parse(many);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(selectIn(r.value, "p.x", "class").size(), 100000u);
}

// The queries share the page's processor time bound with its parse: once it is used
// up, a query fails rather than holding the run.
TEST(HtmlDocument, QueriesShareThePagesTimeBound) {
  const std::string html = repeat("<div class=thumbnail-image><a href=1>x</a></div>", 20000);
  // A bound a few parses long, whatever this build's speed.
  const auto before = vellix::threadCpuTime();
  ASSERT_FALSE(HtmlDocument::parse(html).err);
  HtmlDocument::Limits limits = HtmlDocument::Limits::forInput(html.size());
  limits.maxCpu = 3 * (vellix::threadCpuTime() - before) + std::chrono::milliseconds(20);
  auto doc = HtmlDocument::parse(html, limits);
  ASSERT_FALSE(doc.err) << doc.err.message();
  int answered = 0;
  Result<HtmlDocument::Values> r;
  for (; answered < 100000; ++answered) {
    r = doc.value.selectAttr("div a", "href");
    if (r.err) break;
    EXPECT_EQ(r.value.size(), 20000u);
  }
  EXPECT_EQ(r.err.message(), "html: document too complex to parse");
  EXPECT_TRUE(r.value.empty());
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(doc.value.selectAttr("a", "href").err) << "the bound stays used up";
}

}  // namespace

namespace vellix {
namespace {

// What a cut the transport could not see leaves: a page whose html element was never
// closed by its own end tag, whatever text "</html>" the cut left standing.
TEST(HtmlDocument, ClosedByEndTagReadsTheTokensNotTheText) {
  struct Case {
    const char* html;
    bool closed;
  };
  const Case cases[] = {
      {"<!DOCTYPE html><html><body><p>x</p></body></html>\n", true},
      {"<html><body></body></HTML>  \r\n\t<!-- generated in 0.02 s -->", true},
      {"<p>no html start tag</p></html>", true},
      {"<html><body><div class=\"thumbnail-image\"><a href=\"/v/1\">", false},
      {"<html><body></body></htm", false},
      {"", false},
      {"<html><body><script>var end = '</body></html>';</script><p>20 of 40", false},
      {"<html><body><!-- </body></html> -->", false},
      {"<html><body><!-- </body></html>", false},
      {"<html><body><div title='</html>'>", false},
      {"<html><body><textarea></body></html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    Result<HtmlDocument> doc = HtmlDocument::parse(c.html);
    ASSERT_FALSE(doc.err) << doc.err.message();
    EXPECT_EQ(doc.value.closedByEndTag(), c.closed);
    EXPECT_EQ(doc.value.source(), c.html);
  }
}

}  // namespace
}  // namespace vellix
