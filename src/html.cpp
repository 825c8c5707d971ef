#include "html.h"

#include <gumbo.h>
#include <errno.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <time.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ascii.h"

namespace vellix {

namespace {

// Every allocation of one parse, linked in a list so that the whole tree can be
// released without walking it: gumbo's own teardown recurses once per nesting
// level and overflows the stack on deeply nested pages. The arena also bounds
// what a hostile page may cost: gumbo's tree builder scans the stack of open
// elements on most tags, so parsing time grows with the square of the nesting
// depth, and a page can ask for far more memory than its size suggests. When a
// bound is crossed the parse is abandoned by a jump out of the allocator; gumbo
// keeps no state outside the memory it got from here, so freeing the list
// cleans up completely.
class Arena {
 public:
  enum class Failure { kNone, kTooLarge, kTooSlow, kOutOfMemory, kParserFault };

  Arena(std::size_t maxBytes, std::chrono::nanoseconds maxCpu)
      : maxBytes_(maxBytes), maxCpu_(maxCpu) {
    big_.prev = big_.next = &big_;
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { releaseAll(); }

  void start() { cpuStart_ = threadCpu(); }

  void releaseAll() {
    const bool large = liveBytes_ > kLargeTree;
    for (Big* b = big_.next; b != &big_;) {
      Big* next = b->next;
      std::free(b);
      b = next;
    }
    big_.prev = big_.next = &big_;
    while (chunks_ != nullptr) {
      Chunk* next = chunks_->next;
      std::free(chunks_);
      chunks_ = next;
    }
    cursor_ = end_ = nullptr;
    for (auto& list : free_) list = nullptr;
    liveBytes_ = 0;
    if (large) returnFreedMemory();
  }

  Failure failure() const { return failure_; }
  std::jmp_buf& abortPoint() { return abortPoint_; }

  // Abandons the parse: back to runGumbo's abort point.
  [[noreturn]] void fail(Failure f) {
    failure_ = f;
    std::longjmp(abortPoint_, 1);
  }

  static void* allocate(void* self, std::size_t size) {
    return static_cast<Arena*>(self)->allocate(size);
  }
  static void deallocate(void* self, void* ptr) { static_cast<Arena*>(self)->deallocate(ptr); }

 private:
  // A tree this large (a long book's thumbnails page) is worth handing back to the
  // system at once: left in the heap's free lists, its pages would count towards the
  // run's peak memory for the rest of the run, on top of the downloads'.
  static constexpr std::size_t kLargeTree = std::size_t{1} << 20;

  static void returnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
  }

  // Gumbo makes tens of allocations per element, most of a few dozen bytes, so a
  // header and malloc's own overhead on each would double the tree. Small blocks are
  // carved from chunks instead, behind an 8-byte size, in 16-byte steps (payloads stay
  // 16-byte aligned), and a freed one waits on the free list of its size for reuse.
  // Large blocks get malloc and a list of their own.
  // Under AddressSanitizer every block is malloc's, so that it can check gumbo's accesses.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kSanitized = true;
#else
  static constexpr bool kSanitized = false;
#endif
#else
  static constexpr bool kSanitized = false;
#endif
  static constexpr std::size_t kStep = 16;
  static constexpr std::size_t kSmallMax = kSanitized ? 0 : 1024;  // block size, size word included
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  struct alignas(std::max_align_t) Chunk {
    Chunk* next;
  };
  struct alignas(std::max_align_t) Big {
    Big* prev;
    Big* next;
    std::size_t bytes;  // as asked for
    std::size_t size;   // the block's size word: always above kSmallMax
  };
  struct FreeBlock {
    FreeBlock* next;
  };

  static std::size_t& sizeWord(void* payload) {
    return *reinterpret_cast<std::size_t*>(static_cast<char*>(payload) - sizeof(std::size_t));
  }

  static std::chrono::nanoseconds threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  void* allocate(std::size_t size) {
    if (size > maxBytes_ || liveBytes_ > maxBytes_ - size || size > SIZE_MAX - sizeof(Big)) {
      fail(Failure::kTooLarge);
    }
    // Reading the clock costs a system call; every few dozen allocations is
    // often enough, as gumbo allocates for every token.
    if ((++calls_ & 63) == 0 && threadCpu() - cpuStart_ > maxCpu_) fail(Failure::kTooSlow);
    const std::size_t block = (size + sizeof(std::size_t) + kStep - 1) / kStep * kStep;
    if (block > kSmallMax) return allocateBig(size);
    // The bound counts what gumbo may use of a block, as it did with malloc.
    liveBytes_ += block - sizeof(std::size_t);
    FreeBlock*& list = free_[block / kStep];
    if (list != nullptr) {
      void* payload = list;
      list = list->next;
      return payload;
    }
    if (static_cast<std::size_t>(end_ - cursor_) < block) newChunk();
    void* payload = cursor_ + sizeof(std::size_t);
    cursor_ += block;
    sizeWord(payload) = block;
    return payload;
  }

  void* allocateBig(std::size_t size) {
    auto* b = static_cast<Big*>(std::malloc(sizeof(Big) + size));
    if (b == nullptr) fail(Failure::kOutOfMemory);
    b->bytes = size;
    b->size = size + sizeof(Big);
    b->prev = big_.prev;
    b->next = &big_;
    big_.prev->next = b;
    big_.prev = b;
    liveBytes_ += size;
    return b + 1;
  }

  void newChunk() {
    auto* c = static_cast<Chunk*>(std::malloc(kChunkBytes));
    if (c == nullptr) fail(Failure::kOutOfMemory);
    c->next = chunks_;
    chunks_ = c;
    // The first size word sits just before a 16-byte boundary.
    cursor_ = reinterpret_cast<char*>(c) + sizeof(Chunk) + kStep - sizeof(std::size_t);
    end_ = reinterpret_cast<char*>(c) + kChunkBytes;
  }

  void deallocate(void* ptr) {
    if (ptr == nullptr) return;
    const std::size_t block = sizeWord(ptr);
    if (block > kSmallMax) {
      Big* b = static_cast<Big*>(ptr) - 1;
      liveBytes_ -= b->bytes;
      b->prev->next = b->next;
      b->next->prev = b->prev;
      std::free(b);
      return;
    }
    liveBytes_ -= block - sizeof(std::size_t);
    auto* f = static_cast<FreeBlock*>(ptr);
    f->next = free_[block / kStep];
    free_[block / kStep] = f;
  }

  Big big_{};
  Chunk* chunks_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  FreeBlock* free_[kSmallMax / kStep + 1] = {};
  std::size_t maxBytes_;
  std::size_t liveBytes_ = 0;
  std::chrono::nanoseconds maxCpu_;
  std::chrono::nanoseconds cpuStart_{};
  std::uint64_t calls_ = 0;
  Failure failure_ = Failure::kNone;
  std::jmp_buf abortPoint_{};
};

// The arena of the parse running on this thread, for the assertion hook below.
thread_local Arena* parsingArena = nullptr;

// Kept free of objects with destructors: the allocator may jump back here.
GumboOutput* runGumbo(Arena* arena, const char* data, std::size_t size) {
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::allocate;
  options.deallocator = &Arena::deallocate;
  options.userdata = arena;
  // Parse errors are of no use here, and recording them costs memory per error.
  options.max_errors = 0;
  if (setjmp(arena->abortPoint()) != 0) {
    parsingArena = nullptr;
    return nullptr;
  }
  parsingArena = arena;
  GumboOutput* output = gumbo_parse_with_options(&options, data, size);
  parsingArena = nullptr;
  return output;
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f';
}

bool hasClassWord(std::string_view list, std::string_view word) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isAsciiSpace(list[i])) ++i;
    std::size_t start = i;
    while (i < list.size() && !isAsciiSpace(list[i])) ++i;
    if (i > start && list.substr(start, i - start) == word) return true;
  }
  return false;
}

// One compound selector: an optional type name and any number of class names.
struct Compound {
  std::string type;  // empty: any element
  std::vector<std::string> classes;
  bool childOfPrevious = false;  // joined to the previous compound by ">"
};

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Parses type and class selectors joined by ">" or by whitespace. Anything else
// yields an empty list, which matches nothing.
std::vector<Compound> parseSelector(std::string_view s) {
  std::vector<Compound> out;
  std::size_t i = 0;
  auto skipSpace = [&] {
    bool any = false;
    while (i < s.size() && isAsciiSpace(s[i])) ++i, any = true;
    return any;
  };
  auto readName = [&](std::string& name) {
    std::size_t start = i;
    while (i < s.size() && isNameChar(s[i])) ++i;
    name.assign(s.substr(start, i - start));
    return i > start;
  };
  skipSpace();
  bool child = false;
  while (true) {
    Compound c;
    c.childOfPrevious = child;
    bool universal = i < s.size() && s[i] == '*';
    if (universal) {
      ++i;
    } else if (i < s.size() && isNameChar(s[i])) {
      readName(c.type);
    }
    while (i < s.size() && s[i] == '.') {
      ++i;
      std::string cls;
      if (!readName(cls)) return {};
      c.classes.push_back(std::move(cls));
    }
    if (c.type.empty() && c.classes.empty() && !universal) return {};
    out.push_back(std::move(c));
    bool spaced = skipSpace();
    if (i == s.size()) break;
    if (s[i] == '>') {
      ++i;
      skipSpace();
      child = true;
    } else if (spaced) {
      child = false;
    } else {
      return {};
    }
    if (i == s.size()) return {};
  }
  // The match sets below are bit masks.
  if (out.size() > 64) return {};
  return out;
}

std::string_view tagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  if (piece.length == 0) return {};
  gumbo_tag_from_original_text(&piece);
  return {piece.data, piece.length};
}

// The value of the element's first plain (not namespaced) attribute of that name.
const char* firstAttribute(const GumboElement& e, std::string_view name) {
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && equalsIgnoreCase(a->name, name)) {
      return a->value;
    }
  }
  return nullptr;
}

const GumboElement* firstChildElement(const GumboElement& e, GumboTag tag) {
  for (unsigned i = 0; i < e.children.length; ++i) {
    auto* child = static_cast<const GumboNode*>(e.children.data[i]);
    if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag == tag) return &child->v.element;
  }
  return nullptr;
}

// A class value as written in a tag (with its quotes, if any), decoded by the
// parser itself so that character references read exactly as in the first one.
std::string decodedClassValue(std::string_view written) {
  const std::string tag = "<p class=" + std::string(written) + ">";
  const HtmlDocument::Limits limits = HtmlDocument::Limits::forInput(tag.size());
  Arena arena(limits.maxBytes, limits.maxCpu);
  arena.start();
  const GumboOutput* out = runGumbo(&arena, tag.data(), tag.size());
  if (out == nullptr) return {};
  const GumboElement* body = firstChildElement(out->root->v.element, GUMBO_TAG_BODY);
  const GumboElement* p = body ? firstChildElement(*body, GUMBO_TAG_P) : nullptr;
  const char* value = p ? firstAttribute(*p, "class") : nullptr;
  return value ? value : "";
}

// Values of the "class" attributes after the first, read from the tag as written:
// the parser keeps only the first of duplicated attributes.
void extraClassValues(const GumboElement& e, std::vector<std::string>& out) {
  std::string_view t(e.original_tag.data, e.original_tag.length);
  if (t.size() < 2 || t.front() != '<') return;
  std::size_t i = 1;
  while (i < t.size() && !isAsciiSpace(t[i]) && t[i] != '/' && t[i] != '>') ++i;
  bool firstSeen = false;
  while (i < t.size()) {
    while (i < t.size() && (isAsciiSpace(t[i]) || t[i] == '/')) ++i;
    if (i >= t.size() || t[i] == '>') return;
    std::size_t nameStart = i++;  // a name may start with "="
    while (i < t.size() && !isAsciiSpace(t[i]) && t[i] != '/' && t[i] != '>' && t[i] != '=') ++i;
    std::string_view name = t.substr(nameStart, i - nameStart);
    while (i < t.size() && isAsciiSpace(t[i])) ++i;
    std::string_view value;
    if (i < t.size() && t[i] == '=') {
      ++i;
      while (i < t.size() && isAsciiSpace(t[i])) ++i;
      if (i < t.size() && (t[i] == '"' || t[i] == '\'')) {
        char q = t[i];
        std::size_t vs = i++;
        while (i < t.size() && t[i] != q) ++i;
        if (i < t.size()) ++i;
        value = t.substr(vs, i - vs);  // with its quotes
      } else {
        std::size_t vs = i;
        while (i < t.size() && !isAsciiSpace(t[i]) && t[i] != '>') ++i;
        value = t.substr(vs, i - vs);
      }
    }
    if (equalsIgnoreCase(name, "class")) {
      if (firstSeen) out.push_back(decodedClassValue(value));
      firstSeen = true;
    }
  }
}

// Replaces every byte that does not belong to a well-formed UTF-8 sequence by
// U+FFFD. gumbo emits a bare byte for some out-of-range numeric character
// references ("&#x99999999;"), which must read as U+FFFD.
std::string validUtf8(const char* text) {
  std::string_view in(text);
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[i + k]); };
    unsigned char c = b(0);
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

bool matchesCompound(const GumboElement& e, const Compound& c) {
  if (!c.type.empty() && !equalsIgnoreCase(tagName(e), c.type)) return false;
  if (c.classes.empty()) return true;
  const char* first = firstAttribute(e, "class");
  if (first == nullptr) return false;
  std::vector<std::string> extra;
  bool extraRead = false;
  for (const std::string& cls : c.classes) {
    if (hasClassWord(first, cls)) continue;
    if (!extraRead) {
      extraClassValues(e, extra);
      extraRead = true;
    }
    bool found = false;
    for (const std::string& v : extra) found = found || hasClassWord(v, cls);
    if (!found) return false;
  }
  return true;
}

// Where the text of a noscript element whose content starts at `from` ends: at
// the first "</noscript" that the tokenizer takes for its end tag, else at the
// end of the input.
std::size_t noscriptTextEnd(std::string_view s, std::size_t from) {
  constexpr std::string_view kEndTag = "</noscript";
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (i + kEndTag.size() >= s.size()) break;
    const char next = s[i + kEndTag.size()];
    if (equalsIgnoreCase(s.substr(i, kEndTag.size()), kEndTag) &&
        (isAsciiSpace(next) || next == '/' || next == '>')) {
      return i;
    }
  }
  return s.size();
}

// A browser runs with scripting on, so the content of a noscript element is
// text up to its end tag, while gumbo (scripting off) parses it as markup.
// Removing that text makes both parses agree from the first noscript on; the
// markup inside may have swallowed or shifted later noscripts, so the caller
// parses again until no noscript has content. Returns whether `source` changed.
bool removeNoscriptText(const GumboOutput& out, std::string& source) {
  struct Noscript {
    std::size_t tagStart, contentStart;
  };
  std::vector<Noscript> found;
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
        const auto at = static_cast<std::size_t>(tag.data - base);
        found.push_back({at, at + tag.length});
      }
    } else if (n->type != GUMBO_NODE_DOCUMENT) {
      continue;
    }
    for (unsigned i = 0; i < children->length; ++i) {
      stack.push_back(static_cast<const GumboNode*>(children->data[i]));
    }
  }
  std::sort(found.begin(), found.end(),
            [](const Noscript& a, const Noscript& b) { return a.tagStart < b.tagStart; });
  std::string kept;
  std::size_t copied = 0;
  for (const Noscript& ns : found) {
    // A start tag inside an earlier noscript's text is text as well.
    if (ns.tagStart < copied) continue;
    const std::size_t end = noscriptTextEnd(source, ns.contentStart);
    if (end == ns.contentStart) continue;
    kept.append(source, copied, ns.contentStart - copied);
    copied = end;
  }
  if (copied == 0) return false;
  kept.append(source, copied, std::string::npos);
  source = std::move(kept);
  return true;
}

}  // namespace

struct HtmlDocument::Impl {
  Impl(std::string html, const Limits& limits)
      : source(std::move(html)), arena(limits.maxBytes, limits.maxCpu) {}
  std::string source;  // gumbo's tree points into it
  Arena arena;         // owns the tree
  GumboOutput* output = nullptr;
};

HtmlDocument::HtmlDocument() = default;
HtmlDocument::~HtmlDocument() = default;
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;

HtmlDocument::Limits HtmlDocument::Limits::forInput(std::size_t size) {
  // Ordinary pages need about fifteen bytes per input byte and parse at more
  // than ten megabytes a second; these bounds leave a wide margin.
  Limits l;
  l.maxBytes = std::size_t{64} << 20;
  l.maxBytes += size <= (SIZE_MAX - l.maxBytes) / 32 ? size * 32 : SIZE_MAX - l.maxBytes;
  l.maxCpu = std::chrono::seconds(10) + std::chrono::seconds(size >> 20);
  return l;
}

Result<HtmlDocument> HtmlDocument::parse(std::string html) {
  const Limits limits = Limits::forInput(html.size());
  return parse(std::move(html), limits);
}

Result<HtmlDocument> HtmlDocument::parse(std::string html, const Limits& limits) {
  Result<HtmlDocument> r;
  if (html.size() > UINT32_MAX) {
    r.err = Error("html: document too large");
    return r;
  }
  auto impl = std::make_unique<Impl>(std::move(html), limits);
  impl->arena.start();  // the bounds hold for all parses together
  while (true) {
    impl->output = runGumbo(&impl->arena, impl->source.data(), impl->source.size());
    if (impl->output == nullptr || !removeNoscriptText(*impl->output, impl->source)) break;
    impl->arena.releaseAll();
  }
  if (impl->output == nullptr) {
    switch (impl->arena.failure()) {
      case Arena::Failure::kTooSlow:
        r.err = Error("html: document too complex to parse");
        break;
      case Arena::Failure::kTooLarge:
        r.err = Error("html: document too large");
        break;
      case Arena::Failure::kParserFault:
        r.err = Error("html: parser failed on this document");
        break;
      default:
        r.err = Error("html: out of memory");
        break;
    }
    return r;
  }
  r.value.impl_ = std::move(impl);
  return r;
}

std::vector<std::optional<std::string>> HtmlDocument::selectAttr(std::string_view selector,
                                                                 std::string_view attribute) const {
  std::vector<std::optional<std::string>> out;
  if (!impl_ || impl_->output == nullptr) return out;
  const std::vector<Compound> sel = parseSelector(selector);
  if (sel.empty()) return out;
  const std::uint64_t last = std::uint64_t{1} << (sel.size() - 1);

  // Walks the tree in document order with an explicit stack. For each element,
  // `matched` holds bit i when compounds 0..i match with the element as the
  // subject of compound i; `inherited` is the union of `matched` over the
  // element's ancestors, for the descendant combinator.
  struct Frame {
    const GumboNode* node;
    std::uint64_t parentMatched;
    std::uint64_t inherited;
  };
  std::vector<Frame> stack;
  // A template's contents are not part of the document, as in a browser.
  auto pushChildren = [&stack](const GumboVector& children, std::uint64_t matched,
                               std::uint64_t inherited) {
    for (unsigned i = children.length; i-- > 0;) {
      auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE) {
        stack.push_back({child, matched, inherited});
      }
    }
  };
  pushChildren(impl_->output->document->v.document.children, 0, 0);
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const GumboElement& e = f.node->v.element;
    std::uint64_t matched = 0;
    for (std::size_t i = 0; i < sel.size(); ++i) {
      bool reachable = i == 0 || (sel[i].childOfPrevious ? (f.parentMatched >> (i - 1)) & 1
                                                         : (f.inherited >> (i - 1)) & 1);
      if (reachable && matchesCompound(e, sel[i])) matched |= std::uint64_t{1} << i;
    }
    if (matched & last) {
      const char* value = firstAttribute(e, attribute);
      out.push_back(value ? std::optional<std::string>(validUtf8(value)) : std::nullopt);
    }
    if (f.node->type == GUMBO_NODE_ELEMENT)
      pushChildren(e.children, matched, f.inherited | matched);
  }
  return out;
}

}  // namespace vellix

#if defined(__GLIBC__)
// Debian builds gumbo with its assertions on, and some malformed pages trip them: a
// page from the site would abort the whole run. This definition takes the place of
// glibc's for the libraries the program loads; an assertion inside a parse abandons
// that parse like any other bound, and every other one behaves as glibc's does.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept {
  if (vellix::parsingArena != nullptr) vellix::parsingArena->fail(vellix::Arena::Failure::kParserFault);
  std::fprintf(stderr, "%s: %s:%u: %s: Assertion `%s' failed.\n", program_invocation_short_name,
               file, line, function ? function : "?", assertion);
  std::abort();
}
#endif
