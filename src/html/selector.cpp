#include "html/selector.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"

namespace vellix {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

constexpr std::size_t kMaxCompounds = 64;  // one bit each in Matches

}  // namespace

bool hasClassWord(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isHtmlSpace(list[i])) ++i;
    const std::size_t start = i;
    while (i < list.size() && !isHtmlSpace(list[i])) ++i;
    if (i > start && list.substr(start, i - start) == word) return true;
  }
  return false;
}

namespace {

// Moves `i` past white space; whether there was any.
bool skipSpace(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && isHtmlSpace(s[i])) ++i;
  return i > start;
}

// The type or class name at `i` (empty where none starts there); `i` is left past it.
std::string_view readName(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && isNameChar(s[i])) ++i;
  return s.substr(start, i - start);
}

// What follows a compound selector.
enum class Combinator { End, Child, Descendant, Invalid };

// Reads what follows a compound: the end of the text, ">" (white space around it or
// not), or white space alone. Anything else, and a combinator that nothing follows, is
// invalid.
Combinator readCombinator(std::string_view s, std::size_t& i) {
  const bool spaced = skipSpace(s, i);
  if (i == s.size()) return Combinator::End;
  Combinator c = Combinator::Descendant;
  if (s[i] == '>') {
    ++i;
    skipSpace(s, i);
    c = Combinator::Child;
  } else if (!spaced) {
    return Combinator::Invalid;
  }
  return i == s.size() ? Combinator::Invalid : c;
}

}  // namespace

// "*" or a type, then any number of ".class"; nullopt for none of them, and for a "."
// without a name.
std::optional<Selector::Compound> Selector::readCompound(std::string_view s, std::size_t& i) {
  Compound c;
  const bool universal = i < s.size() && s[i] == '*';
  if (universal) {
    ++i;
  } else {
    c.type = readName(s, i);
  }
  while (i < s.size() && s[i] == '.') {
    ++i;
    const std::string_view cls = readName(s, i);
    if (cls.empty()) return std::nullopt;
    c.classes.emplace_back(cls);
  }
  if (c.type.empty() && c.classes.empty() && !universal) return std::nullopt;
  return c;
}

std::optional<Selector> Selector::parse(std::string_view s) {
  Selector sel;
  std::size_t i = 0;
  skipSpace(s, i);
  bool child = false;
  while (true) {
    std::optional<Compound> c = readCompound(s, i);
    if (!c) return std::nullopt;
    c->childOfPrevious = child;
    sel.compounds_.push_back(std::move(*c));
    const Combinator next = readCombinator(s, i);
    if (next == Combinator::End) break;
    if (next == Combinator::Invalid) return std::nullopt;
    child = next == Combinator::Child;
  }
  if (sel.compounds_.size() > kMaxCompounds) return std::nullopt;
  return sel;
}

bool Selector::matches(const Element& e, const Compound& c) const {
  if (!c.type.empty() && !equalsIgnoreCase(e.type, c.type)) return false;
  for (const std::string& cls : c.classes) {
    if (!hasClassWord(e.classes, cls) &&
        !std::binary_search(e.laterClasses.begin(), e.laterClasses.end(), std::string_view(cls))) {
      return false;
    }
  }
  return true;
}

Selector::Matches Selector::match(const Element& e, Matches parent, Matches ancestors) const {
  Matches m = 0;
  for (std::size_t i = 0; i < compounds_.size(); ++i) {
    const Matches before = compounds_[i].childOfPrevious ? parent : ancestors;
    const bool reachable = i == 0 || ((before >> (i - 1)) & 1);
    if (reachable && matches(e, compounds_[i])) m |= Matches{1} << i;
  }
  return m;
}

}  // namespace vellix
