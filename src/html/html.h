#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vellix/error.h"

namespace vellix {

// A page parsed by the HTML5 tree-construction rules, so elements sit where a
// browser would put them, also in faulty markup.
class HtmlDocument {
 public:
  HtmlDocument();
  ~HtmlDocument();
  HtmlDocument(HtmlDocument&&) noexcept;
  HtmlDocument& operator=(HtmlDocument&&) noexcept;

  // Takes the page by value: the document keeps it, as the tree points into it.
  static Result<HtmlDocument> parse(std::string html);

  // What one page may cost, its parse and its queries together, before it is abandoned
  // with an error. Parsing time grows with the square of the nesting depth, so a
  // hostile page could otherwise hold the run for hours or exhaust memory.
  struct Limits {
    std::size_t maxBytes;                      // memory held by the parser at any time
    std::chrono::nanoseconds maxCpu;           // processor time of the calling thread
    static Limits forInput(std::size_t size);  // the bounds `parse(html)` uses
  };
  static Result<HtmlDocument> parse(std::string html, const Limits& limits);

  // For every element matching `selector` (type and class selectors joined by the child
  // combinator or by whitespace, e.g. "div.thumbnail-image > a"), in document (tree)
  // order, the value of its first `attribute` with character references decoded, or
  // nullopt when the element has no such attribute. Other selector syntax matches
  // nothing. Fails when the page's processor time bound runs out.
  using Values = std::vector<std::optional<std::string>>;
  Result<Values> selectAttr(std::string_view selector, std::string_view attribute) const;

  // Whether the html element was closed by an "</html>" end tag, as the tokenizer saw it:
  // not text in a script, a comment or an attribute. A page cut short lacks one (HTML
  // lets a whole page leave it out, too).
  bool closedByEndTag() const;

  // The page as it was given to parse().
  std::string_view source() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellix
