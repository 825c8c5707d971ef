#include "html/laterclasses.h"

#include <algorithm>

#include "base/ascii.h"
#include "html/gumbotree.h"
#include "html/htmltext.h"

namespace vellix {

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Values decoded by one parse: enough to make a parse's fixed cost vanish, few enough to
// keep the scratch tree small.
constexpr std::size_t kBatchValues = 1024;
// The same for long values: a batch ends at whichever bound it reaches first, so its
// scratch tree stays near 350 KB at most (1024 values of 64 bytes; one value of 64 KiB
// makes 150 KB), below the arena's mark for a large tree (1 MiB), above which releasing
// a tree trims the heap: the release after every batch costs no trim. Only a value
// longer than the bound makes a larger tree, of its own size.
constexpr std::size_t kBatchBytes = 64 * kBatchValues;

}  // namespace

GumboArena::Failure LaterClasses::read(const GumboOutput& out, std::string_view source,
                                       std::size_t maxBytes, std::chrono::nanoseconds cpuDeadline) {
  // Only an element with a class attribute can have more than one; template contents
  // are skipped, as selection skips them.
  std::vector<GumboStringPiece> written;
  std::vector<const GumboNode*> stack;
  auto push = [&stack](const GumboNode& n) { stack.push_back(&n); };
  forEachChildElement(out.document->v.document.children, push);
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    const GumboElement& e = n->v.element;
    const GumboStringPiece& t = e.original_tag;
    if (t.length > 0 && t.data >= source.data() &&
        t.data + t.length <= source.data() + source.size() && firstAttribute(e, "class")) {
      written.push_back(t);
    }
    if (n->type == GUMBO_NODE_ELEMENT) forEachChildElement(e.children, push);
  }
  auto byData = [](const GumboStringPiece& a, const GumboStringPiece& b) { return a.data < b.data; };
  auto sameData = [](const GumboStringPiece& a, const GumboStringPiece& b) { return a.data == b.data; };
  std::sort(written.begin(), written.end(), byData);
  written.erase(std::unique(written.begin(), written.end(), sameData), written.end());

  GumboArena scratch(maxBytes);
  std::vector<Pending> batch;
  std::size_t batchBytes = 0;
  for (const GumboStringPiece& t : written) {
    const std::vector<std::string_view> values = laterClassValues({t.data, t.length});
    if (values.empty()) continue;
    tags_.push_back({t.data, kNone, kNone, 0, 0});
    for (std::string_view v : values) {
      batch.push_back({tags_.size() - 1, v});
      batchBytes += v.size();
      if (batch.size() < kBatchValues && batchBytes < kBatchBytes) continue;
      if (const auto f = decode(batch, scratch, cpuDeadline); f != GumboArena::Failure::kNone) {
        return f;
      }
      batch.clear();
      batchBytes = 0;
    }
  }
  if (!batch.empty()) {
    if (const auto f = decode(batch, scratch, cpuDeadline); f != GumboArena::Failure::kNone) {
      return f;
    }
  }
  indexWords();
  return GumboArena::Failure::kNone;
}

// By the parser itself, so that character references read exactly as in the first class
// attribute: each value becomes the first class of a paragraph of its own, many
// paragraphs to one parse.
GumboArena::Failure LaterClasses::decode(const std::vector<Pending>& batch, GumboArena& scratch,
                                         std::chrono::nanoseconds cpuDeadline) {
  std::vector<std::string_view> decoded;
  auto paragraphClasses = [&](const std::string& markup) {
    decoded.clear();
    const GumboOutput* parsed = scratch.parse(markup.data(), markup.size(), cpuDeadline);
    if (parsed == nullptr) return false;
    forEachChildElement(parsed->root->v.element.children, [&](const GumboNode& body) {
      if (body.v.element.tag != GUMBO_TAG_BODY) return;
      forEachChildElement(body.v.element.children, [&](const GumboNode& p) {
        const char* value = firstAttribute(p.v.element, "class");
        decoded.push_back(value ? value : "");
      });
    });
    return true;
  };
  auto add = [this](std::size_t tag, std::string_view value) {
    Tag& t = tags_[tag];
    if (t.textBegin == kNone) t.textBegin = text_.size();
    text_.append(value).append(" ");
    t.textEnd = text_.size();
  };
  std::string markup;
  for (const Pending& p : batch) markup.append("<p class=").append(p.value).append(">");
  if (!paragraphClasses(markup)) return scratch.failure();
  if (decoded.size() == batch.size()) {
    for (std::size_t i = 0; i < batch.size(); ++i) add(batch[i].tag, decoded[i]);
  } else {
    // A value that ran into the next paragraph's tag cannot come from a whole tag, but
    // should one turn up, each value gets a parse of its own.
    for (const Pending& p : batch) {
      scratch.releaseAll();
      if (!paragraphClasses("<p class=" + std::string(p.value) + ">")) return scratch.failure();
      if (!decoded.empty()) add(p.tag, decoded.front());
    }
  }
  scratch.releaseAll();
  return GumboArena::Failure::kNone;
}

void LaterClasses::indexWords() {
  for (Tag& t : tags_) {
    t.wordsBegin = words_.size();
    if (t.textBegin != kNone) {
      const std::string_view text(text_.data() + t.textBegin, t.textEnd - t.textBegin);
      std::size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && isHtmlSpace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !isHtmlSpace(text[i])) ++i;
        if (i > start) words_.push_back(text.substr(start, i - start));
      }
    }
    const auto begin = words_.begin() + static_cast<std::ptrdiff_t>(t.wordsBegin);
    std::sort(begin, words_.end());
    words_.erase(std::unique(begin, words_.end()), words_.end());
    t.wordsEnd = words_.size();
  }
}

std::span<const std::string_view> LaterClasses::of(const GumboElement& e) const {
  const auto it = std::lower_bound(tags_.begin(), tags_.end(), e.original_tag.data,
                                   [](const Tag& t, const char* data) { return t.written < data; });
  if (it == tags_.end() || it->written != e.original_tag.data) return {};
  return {words_.data() + it->wordsBegin, it->wordsEnd - it->wordsBegin};
}

}  // namespace vellix
