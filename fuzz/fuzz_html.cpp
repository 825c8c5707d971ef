// Parses arbitrary bytes as a page and runs the queries the download uses, plus
// one taken from the input's first line, checking that the matcher's results
// agree with each other.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "html/html.h"

namespace {

// Structure only: lead byte and continuation bytes.
bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto limits = vellix::HtmlDocument::Limits::forInput(size);
  // Well below libFuzzer's -timeout, so that the parse bound is what ends a slow input.
  limits.maxCpu = std::chrono::seconds(2);
  auto doc = vellix::HtmlDocument::parse(std::string(input), limits);
  if (doc.err) return 0;
  const auto& d = doc.value;

  auto child = d.selectAttr("div.thumbnail-image > a", "href");
  auto descendant = d.selectAttr("div.thumbnail-image a", "href");
  auto anchors = d.selectAttr("a", "href");
  auto sizes = d.selectAttr("ul.download-page-list > li > a", "href");
  // The time bound covers the queries too; one that ran out says so and finds nothing.
  for (const auto* r : {&child, &descendant, &anchors, &sizes}) check(!r->err || r->value.empty());
  if (child.err || descendant.err || anchors.err || sizes.err) return 0;
  check(child.value.size() <= descendant.value.size() &&
        descendant.value.size() <= anchors.value.size());
  check(sizes.value.size() <= anchors.value.size());
  for (const auto& v : anchors.value) check(!v || validUtf8(*v));

  std::string_view firstLine = input.substr(0, input.find('\n'));
  if (firstLine.size() <= 64) {
    auto any = d.selectAttr(firstLine, "class");
    auto all = d.selectAttr("*", "class");
    check(any.err || all.err || any.value.size() <= all.value.size());
  }
  return 0;
}
