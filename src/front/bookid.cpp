/*
 * Turns what a user typed or pasted as a book ID into the form "a/b", or into an error that quotes
 * the input. Text with both a scheme and an authority is treated as an address, which must be
 * https on the host and port of the base URL, and its last two path parts become the ID. Other
 * text must consist of exactly two parts. Both ways end in joinTwo(), which puts each part to the
 * same test.
 */
#include "vellix/bookid.h"

#include <vector>

#include "base/ascii.h"
#include "net/url.h"

namespace vellix {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s, bool slashesToo) {
  auto drop = [slashesToo](char c) { return isBlank(c) || (slashesToo && c == '/'); };
  while (!s.empty() && drop(s.front())) s.remove_prefix(1);
  while (!s.empty() && drop(s.back())) s.remove_suffix(1);
  return s;
}

// The non-empty parts of a path between its slashes.
std::vector<std::string_view> pathParts(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A part that goes into the thumbnails address as one path element and means the
// same there: no dot elements, nothing that would end the path or split it.
bool isIdPart(std::string_view part) {
  if (part == "." || part == "..") return false;
  for (char c : part) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fall under
    // the 0x20 bound, so UTF-8 names would be refused.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

Error idError(std::string_view given, std::string_view baseUrl, std::string_view why) {
  std::string msg = "book ID \"" + std::string(given) + "\" " + std::string(why) +
                    ": an ID is the last two parts of the address of the book's overview page" +
                    " (for example bbb/0003), or that address on " + std::string(baseUrl);
  return Error(std::move(msg));
}

// "a/b" from the parts, or nothing when they are not two valid parts.
std::string joinTwo(const std::vector<std::string_view>& parts) {
  // An empty result can stand for failure because a valid ID holds at least the slash.
  if (parts.size() != 2 || !isIdPart(parts[0]) || !isIdPart(parts[1])) return "";
  return std::string(parts[0]) + "/" + std::string(parts[1]);
}

}  // namespace

Result<std::string> normalizeBookId(std::string_view given, std::string_view baseUrl) {
  const std::string_view text = trimmed(given, false);
  if (!schemeOf(text).empty() && authorityOf(text).found) {
    const std::string address(text);
    const std::string elsewhere = "is not an address on " + std::string(baseUrl);
    if (schemeOf(text) != "https") return idError(given, baseUrl, elsewhere);
    Result<UrlParts> pasted = splitUrl(address);
    if (pasted.err) return idError(given, baseUrl, "is not a valid address");
    Result<UrlParts> library = splitUrl(std::string(baseUrl));
    if (library.err || !equalsIgnoreCase(pasted.value.host, library.value.host) ||
        pasted.value.port != library.value.port) {
      return idError(given, baseUrl, elsewhere);
    }
    const Authority a = authorityOf(text);
    std::string_view path = text.substr(a.end);
    path = path.substr(0, path.find_first_of("?#"));
    std::vector<std::string_view> parts = pathParts(path);
    // For the path /books/bbb/0003/ the parts are books, bbb and 0003; dropping the first leaves
    // bbb/0003.
    if (parts.size() > 2) parts.erase(parts.begin(), parts.end() - 2);
    std::string id = joinTwo(parts);
    if (id.empty()) return idError(given, baseUrl, "does not end in a book ID");
    return id;
  }
  // Slashes and blanks are stripped together here: "bbb/0003 /" loses the slash and then the
  // space, which isIdPart() would otherwise refuse.
  std::string id = joinTwo(pathParts(trimmed(text, true)));
  if (id.empty()) return idError(given, baseUrl, "is not two parts");
  return id;
}

}  // namespace vellix
