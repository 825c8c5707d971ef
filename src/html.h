#pragma once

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

  static Result<HtmlDocument> parse(std::string_view html);

  // For every element matching `selector` (type and class selectors joined by the
  // child combinator, e.g. "div.thumbnail-image > a"), in document order, the value of
  // its first `attribute` with character references decoded, or nullopt when the
  // element has no such attribute.
  std::vector<std::optional<std::string>> selectAttr(std::string_view selector,
                                                     std::string_view attribute) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellix
