#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellix {

// A CSS selector of type and class selectors joined by the child combinator or by
// whitespace ("div.thumbnail-image > a", "ul li a.big"), matched one element at a time
// while a tree is walked from the root in document order. Knows nothing of the parser:
// the walk hands it what it needs of each element.
class Selector {
 public:
  // nullopt for any other syntax (attribute selectors, pseudo-classes, "+", ","), and
  // for more than 64 compound selectors.
  static std::optional<Selector> parse(std::string_view text);

  // What matching needs to know of one element.
  struct Element {
    std::string_view type;  // the tag name; compared ignoring ASCII case
    // The value of the first class attribute, and the words of any later ones, sorted
    // and without duplicates: the class test accepts a word from any of them.
    std::string_view classes;
    std::span<const std::string_view> laterClasses;
  };

  // Bit i set: the compound selectors 0..i match with the element as the subject of
  // compound i.
  using Matches = std::uint64_t;

  // The element's matches, from its parent's and the union of all its ancestors'
  // (both 0 for the root).
  Matches match(const Element& e, Matches parent, Matches ancestors) const;

  // Whether the element with these matches is matched by the whole selector.
  bool matchesWhole(Matches m) const { return (m >> (compounds_.size() - 1)) & 1; }

 private:
  struct Compound {
    std::string type;  // empty: any element
    std::vector<std::string> classes;
    bool childOfPrevious = false;  // joined to the previous compound by ">"
  };
  static std::optional<Compound> readCompound(std::string_view s, std::size_t& i);
  bool matches(const Element& e, const Compound& c) const;

  std::vector<Compound> compounds_;  // never empty
};

// Whether `list`, split at blanks, tabs, line feeds, form feeds and carriage returns,
// holds `word` as a whole word.
bool hasClassWord(std::string_view list, std::string_view word);

}  // namespace vellix
