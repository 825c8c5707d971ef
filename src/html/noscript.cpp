#include "html/noscript.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "html/htmltext.h"

namespace vellix {

namespace {

// Real pages settle in one parse; in two where a "<noscript" stands inside a comment, an
// attribute value, a script or SVG; in three where removing such a one's text also took
// the end of its comment. A page still unsettled after this many is given up at once
// rather than after the whole time bound.
constexpr int kMaxParses = 4;

// A "<noscript" tag as written that has text before its end tag.
struct Site {
  std::size_t tag;       // where it begins in the page as received
  std::size_t inParsed;  // where it begins in the text parsed this round
  bool textRemoved;
};

// The "<noscript" tags as written of one page that have text before their end tag (or
// the end of the page).
class WrittenNoscripts {
 public:
  explicit WrittenNoscripts(std::string_view page) : page_(page) {
    // Found once: looking for the end tag from each start tag would read the rest of
    // the page again for every one.
    for (std::size_t at = 0; (at = findTag(page, at, "/noscript")) != std::string_view::npos;
         ++at) {
      endTags_.push_back(at);
    }
  }

  struct Written {
    std::size_t tag, tagEnd, textEnd;
  };
  // The first at or after `from`.
  std::optional<Written> next(std::size_t from) const {
    for (std::size_t at = from; (at = findTag(page_, at, "noscript")) != std::string_view::npos;) {
      const std::size_t tagEnd = writtenTagEnd(page_, at);
      if (tagEnd == std::string_view::npos) break;
      const auto end = std::lower_bound(endTags_.begin(), endTags_.end(), tagEnd);
      const std::size_t textEnd = end == endTags_.end() ? page_.size() : *end;
      if (textEnd > tagEnd) return Written{at, tagEnd, textEnd};
      at = tagEnd;
    }
    return std::nullopt;
  }

 private:
  std::string_view page_;
  std::vector<std::size_t> endTags_;
};

// The page with the text of every site removed but those in `keepText` (sorted), into
// `parsed`; the sites met, in order, into `sites`.
void removeNoscriptText(std::string_view page, const WrittenNoscripts& written,
                        const std::vector<std::size_t>& keepText, std::string& parsed,
                        std::vector<Site>& sites) {
  parsed.clear();
  sites.clear();
  std::size_t copied = 0;
  std::size_t from = 0;
  while (const auto w = written.next(from)) {
    const bool remove = !std::binary_search(keepText.begin(), keepText.end(), w->tag);
    sites.push_back({w->tag, parsed.size() + (w->tag - copied), remove});
    // A "<noscript" inside removed text is text as well; inside kept text, markup.
    from = w->tagEnd;
    if (remove) {
      parsed.append(page, copied, w->tagEnd - copied);
      copied = from = w->textEnd;
    }
  }
  parsed.append(page, copied, std::string_view::npos);
}

// Where the tags of the tree's HTML noscript elements begin in `source`, sorted.
std::vector<std::size_t> noscriptElements(const GumboOutput& out, const std::string& source) {
  std::vector<std::size_t> found;
  const char* const base = source.data();
  std::vector<const GumboNode*> stack{out.document};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    const GumboVector* children = &n->v.document.children;
    if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& e = n->v.element;
      children = &e.children;
      const GumboStringPiece& tag = e.original_tag;
      if (e.tag == GUMBO_TAG_NOSCRIPT && e.tag_namespace == GUMBO_NAMESPACE_HTML &&
          tag.length > 0 && tag.data >= base && tag.data + tag.length <= base + source.size()) {
        found.push_back(static_cast<std::size_t>(tag.data - base));
      }
    } else if (n->type != GUMBO_NODE_DOCUMENT) {
      continue;
    }
    for (unsigned i = 0; i < children->length; ++i) {
      stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

// Which "<noscript" tags as written are elements depends on everything before them, so
// it is settled by parsing: first with the text of every one removed, then, from the
// first tag whose guess the tree contradicts (a removal where the tree has no noscript
// element, or a noscript element whose text stayed), with the guesses the tree gives.
// Everything before that tag parses the same again, so each parse settles at least one
// more tag; in practice the first parse settles them all.
NoscriptParse parseWithNoscriptText(GumboArena& arena, std::string& source,
                                    std::chrono::nanoseconds cpuDeadline) {
  NoscriptParse r;
  std::string page = std::move(source);
  const WrittenNoscripts written(page);
  if (!written.next(0)) {
    source = std::move(page);
    r.output = arena.parse(source.data(), source.size(), cpuDeadline);
    return r;
  }
  std::vector<std::size_t> keepText;
  std::vector<Site> sites;
  for (int parses = 1;; ++parses) {
    removeNoscriptText(page, written, keepText, source, sites);
    r.output = arena.parse(source.data(), source.size(), cpuDeadline);
    if (r.output == nullptr) return r;
    const std::vector<std::size_t> elements = noscriptElements(*r.output, source);
    auto isElement = [&](const Site& s) {
      return std::binary_search(elements.begin(), elements.end(), s.inParsed);
    };
    const auto wrong = std::find_if(sites.begin(), sites.end(),
                                    [&](const Site& s) { return s.textRemoved != isElement(s); });
    if (wrong == sites.end()) return r;
    arena.releaseAll();
    r.output = nullptr;
    if (parses == kMaxParses) {
      r.tooManyRounds = true;
      return r;
    }
    // Tags before the first wrong guess keep theirs; from there on, the tree's.
    keepText.erase(std::lower_bound(keepText.begin(), keepText.end(), wrong->tag),
                   keepText.end());
    for (auto s = wrong; s != sites.end(); ++s) {
      if (!isElement(*s)) keepText.push_back(s->tag);
    }
  }
}

}  // namespace vellix
