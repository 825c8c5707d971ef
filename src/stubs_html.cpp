/*
 * Gives HtmlDocument an empty Impl and does no parsing: parse() ignores its text and returns a
 * default Result, and selectAttr() returns an empty list for any arguments.
 */
#include "html.h"

namespace vellix {
struct HtmlDocument::Impl {};
HtmlDocument::HtmlDocument() = default;
HtmlDocument::~HtmlDocument() = default;
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
Result<HtmlDocument> HtmlDocument::parse(std::string_view) {
  return {};
}
std::vector<std::optional<std::string>> HtmlDocument::selectAttr(std::string_view,
                                                                 std::string_view) const {
  return {};
}
}  // namespace vellix
