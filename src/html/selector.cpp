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

std::optional<Selector> Selector::parse(std::string_view s) {
  Selector sel;
  std::size_t i = 0;
  auto skipSpace = [&] {
    bool any = false;
    while (i < s.size() && isHtmlSpace(s[i])) ++i, any = true;
    return any;
  };
  auto readName = [&](std::string& name) {
    const std::size_t start = i;
    while (i < s.size() && isNameChar(s[i])) ++i;
    name.assign(s.substr(start, i - start));
    return i > start;
  };
  skipSpace();
  bool child = false;
  while (true) {
    Compound c;
    c.childOfPrevious = child;
    const bool universal = i < s.size() && s[i] == '*';
    if (universal) {
      ++i;
    } else if (i < s.size() && isNameChar(s[i])) {
      readName(c.type);
    }
    while (i < s.size() && s[i] == '.') {
      ++i;
      std::string cls;
      if (!readName(cls)) return std::nullopt;
      c.classes.push_back(std::move(cls));
    }
    if (c.type.empty() && c.classes.empty() && !universal) return std::nullopt;
    sel.compounds_.push_back(std::move(c));
    const bool spaced = skipSpace();
    if (i == s.size()) break;
    if (s[i] == '>') {
      ++i;
      skipSpace();
      child = true;
    } else if (spaced) {
      child = false;
    } else {
      return std::nullopt;
    }
    if (i == s.size()) return std::nullopt;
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
