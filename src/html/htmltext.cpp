#include "html/htmltext.h"

#include "base/ascii.h"

namespace vellix {

namespace {

bool endsTagName(char c) { return isHtmlSpace(c) || c == '/' || c == '>'; }

// Reads the attributes of the tag whose "<" is at `lt`, calling `onAttribute(name,
// value)` for each (the value as written, with its quotes; empty for none), the way
// the tokenizer splits them. Returns the position just past the closing ">", or npos.
template <typename F>
std::size_t scanTag(std::string_view t, std::size_t lt, F&& onAttribute) {
  std::size_t i = lt + 1;
  while (i < t.size() && !endsTagName(t[i])) ++i;
  while (i < t.size()) {
    // A "/" that no ">" follows counts as white space.
    while (i < t.size() && (isHtmlSpace(t[i]) || t[i] == '/')) ++i;
    if (i >= t.size()) break;
    if (t[i] == '>') return i + 1;
    const std::size_t nameStart = i++;  // a name may start with "="
    while (i < t.size() && !endsTagName(t[i]) && t[i] != '=') ++i;
    const std::string_view name = t.substr(nameStart, i - nameStart);
    while (i < t.size() && isHtmlSpace(t[i])) ++i;
    std::string_view value;
    if (i < t.size() && t[i] == '=') {
      ++i;
      while (i < t.size() && isHtmlSpace(t[i])) ++i;
      const std::size_t valueStart = i;
      if (i < t.size() && (t[i] == '"' || t[i] == '\'')) {
        const char quote = t[i++];
        while (i < t.size() && t[i] != quote) ++i;
        if (i < t.size()) ++i;
      } else {
        while (i < t.size() && !isHtmlSpace(t[i]) && t[i] != '>') ++i;
      }
      value = t.substr(valueStart, i - valueStart);
    }
    onAttribute(name, value);
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t findTag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find('<', from); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (s.size() - i <= name.size() + 1) break;
    if (equalsIgnoreCase(s.substr(i + 1, name.size()), name) && endsTagName(s[i + 1 + name.size()])) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::size_t writtenTagEnd(std::string_view s, std::size_t lt) {
  return scanTag(s, lt, [](std::string_view, std::string_view) {});
}

std::vector<std::string_view> laterClassValues(std::string_view tag) {
  std::vector<std::string_view> out;
  if (tag.size() < 2 || tag.front() != '<') return out;
  bool firstSeen = false;
  scanTag(tag, 0, [&](std::string_view name, std::string_view value) {
    if (!equalsIgnoreCase(name, "class")) return;
    if (firstSeen) out.push_back(value);
    firstSeen = true;
  });
  return out;
}

std::string validUtf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[i + k]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
    }
    bool ok = n > 0 && i + n <= in.size();
    for (std::size_t k = 1; ok && k < n; ++k) ok = (b(k) & 0xC0) == 0x80;
    if (ok && n == 3) {
      ok = !(c == 0xE0 && b(1) < 0xA0) && !(c == 0xED && b(1) >= 0xA0);  // overlong, surrogate
    }
    if (ok && n == 4) {
      ok = !(c == 0xF0 && b(1) < 0x90) && !(c == 0xF4 && b(1) >= 0x90);  // overlong, > U+10FFFF
    }
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace vellix
