#include "html/htmltext.h"

#include "base/ascii.h"

namespace vellix {

namespace {

bool endsTagName(char c) { return isHtmlSpace(c) || c == '/' || c == '>'; }

// The first position from `i` on where `inside` no longer holds (or the end).
template <typename P>
std::size_t skipWhile(std::string_view t, std::size_t i, P inside) {
  while (i < t.size() && inside(t[i])) ++i;
  return i;
}

// The attribute name at `i`, which may start with "=", as the tokenizer reads it; `i`
// is left just past it.
std::string_view readAttributeName(std::string_view t, std::size_t& i) {
  const std::size_t start = i;
  i = skipWhile(t, i + 1, [](char c) { return !endsTagName(c) && c != '='; });
  return t.substr(start, i - start);
}

// The value written at `i`, with its quotes: a quoted one runs to its closing quote (or
// the end), an unquoted one to white space or ">". `i` is left just past it.
std::string_view readAttributeValue(std::string_view t, std::size_t& i) {
  const std::size_t start = i;
  if (i < t.size() && (t[i] == '"' || t[i] == '\'')) {
    const char quote = t[i];
    i = skipWhile(t, i + 1, [quote](char c) { return c != quote; });
    if (i < t.size()) ++i;
  } else {
    i = skipWhile(t, i, [](char c) { return !isHtmlSpace(c) && c != '>'; });
  }
  return t.substr(start, i - start);
}

// After an attribute's name: its value where an "=" follows (white space allowed either
// side), else empty. `i` is left past what was read.
std::string_view readAssignedValue(std::string_view t, std::size_t& i) {
  i = skipWhile(t, i, isHtmlSpace);
  if (i >= t.size() || t[i] != '=') return {};
  i = skipWhile(t, i + 1, isHtmlSpace);
  return readAttributeValue(t, i);
}

// Reads the attributes of the tag whose "<" is at `lt`, calling `onAttribute(name,
// value)` for each (the value as written, with its quotes; empty for none), the way
// the tokenizer splits them. Returns the position just past the closing ">", or npos.
template <typename F>
std::size_t scanTag(std::string_view t, std::size_t lt, F&& onAttribute) {
  std::size_t i = skipWhile(t, lt + 1, [](char c) { return !endsTagName(c); });
  while (true) {
    // A "/" that no ">" follows counts as white space.
    i = skipWhile(t, i, [](char c) { return isHtmlSpace(c) || c == '/'; });
    if (i >= t.size()) return std::string_view::npos;
    if (t[i] == '>') return i + 1;
    const std::string_view name = readAttributeName(t, i);
    onAttribute(name, readAssignedValue(t, i));
  }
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
