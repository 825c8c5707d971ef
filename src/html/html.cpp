/*
 * Parses a page into a gumbo tree held for the document's lifetime and answers attribute queries
 * on it. Parsing settles the noscript text first, then reads the repeated class attributes, and
 * only a tree that passed both is kept. A query walks that tree with an explicit stack, handing
 * each element the selector matches found above it. Parse and queries draw on one processor time
 * budget, so a slow parse leaves less for the queries.
 */
#include "html/html.h"

#include <gumbo.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "html/gumboarena.h"
#include "html/gumbotree.h"
#include "html/htmltext.h"
#include "html/laterclasses.h"
#include "html/noscript.h"
#include "html/selector.h"

namespace vellix {

namespace {

using std::chrono::nanoseconds;

Error failureError(GumboArena::Failure f) {
  switch (f) {
    case GumboArena::Failure::kTooSlow:
      return Error("html: document too complex to parse");
    case GumboArena::Failure::kTooLarge:
      return Error("html: document too large");
    case GumboArena::Failure::kParserFault:
      return Error("html: parser failed on this document");
    default:
      return Error("html: out of memory");
  }
}

// Saturates instead of overflowing: a budget of nanoseconds::max() yields that same maximum, in
// effect no deadline.
nanoseconds deadlineAfter(nanoseconds budget) {
  const nanoseconds now = threadCpuTime();
  return budget > nanoseconds::max() - now ? nanoseconds::max() : now + budget;
}

}  // namespace

// Lives on the heap behind `impl_`, so moving an HtmlDocument leaves `source` where it is; a short
// string's characters would otherwise move with it and leave the tree's pointers dangling.
struct HtmlDocument::Impl {
  Impl(std::string html, const Limits& limits)
      : source(std::move(html)), arena(limits.maxBytes), limits(limits) {}
  std::string source;  // gumbo's tree points into it
  GumboArena arena;    // owns the tree
  GumboOutput* output = nullptr;
  LaterClasses laterClasses;
  Limits limits;
  // Processor time used by the parse and the queries so far, all bounded by limits.maxCpu.
  mutable std::atomic<std::int64_t> cpuSpentNs{0};
};

// Defaulted here rather than in the header because destroying the unique_ptr needs the complete
// Impl.
HtmlDocument::HtmlDocument() = default;
HtmlDocument::~HtmlDocument() = default;
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;

bool HtmlDocument::closedByEndTag() const {
  if (!impl_ || !impl_->output || !impl_->output->root) return false;
  const GumboNode& root = *impl_->output->root;
  return root.type == GUMBO_NODE_ELEMENT && root.v.element.original_end_tag.length > 0;
}

std::string_view HtmlDocument::source() const {
  return impl_ ? std::string_view(impl_->source) : std::string_view();
}

HtmlDocument::Limits HtmlDocument::Limits::forInput(std::size_t size) {
  // Ordinary pages need about fifteen bytes per input byte and parse at more
  // than ten megabytes a second; these bounds leave a wide margin.
  Limits l;
  l.maxBytes = std::size_t{64} << 20;
  // 32 bytes per input byte on top of 64 MiB, capped at SIZE_MAX: a 1 MiB page gets 96 MiB.
  l.maxBytes += size <= (SIZE_MAX - l.maxBytes) / 32 ? size * 32 : SIZE_MAX - l.maxBytes;
  // One more second per whole MiB: 3.5 MiB gives 13 seconds.
  l.maxCpu = std::chrono::seconds(10) + std::chrono::seconds(size >> 20);
  return l;
}

Result<HtmlDocument> HtmlDocument::parse(std::string html) {
  // Taken before the move, after which the string's size is unspecified.
  const Limits limits = Limits::forInput(html.size());
  return parse(std::move(html), limits);
}

Result<HtmlDocument> HtmlDocument::parse(std::string html, const Limits& limits) {
  if (html.size() > UINT32_MAX) return Error("html: document too large");
  auto impl = std::make_unique<Impl>(std::move(html), limits);
  const nanoseconds start = threadCpuTime();
  const nanoseconds deadline = deadlineAfter(limits.maxCpu);
  // May rewrite `impl->source`, dropping noscript text, so what follows must use that string and
  // its offsets. One deadline covers this and the class reading below.
  const NoscriptParse parsed = parseWithNoscriptText(impl->arena, impl->source, deadline);
  // Tested before the null output, which this case also has: the arena's last parse succeeded, so
  // its failure() would not give the reason.
  if (parsed.tooManyRounds) return failureError(GumboArena::Failure::kTooSlow);
  if (parsed.output == nullptr) return failureError(impl->arena.failure());
  const GumboArena::Failure f =
      impl->laterClasses.read(*parsed.output, impl->source, limits.maxBytes, deadline);
  if (f != GumboArena::Failure::kNone) return failureError(f);
  impl->output = parsed.output;
  impl->cpuSpentNs = (threadCpuTime() - start).count();
  HtmlDocument doc;
  doc.impl_ = std::move(impl);
  return doc;
}

Result<HtmlDocument::Values> HtmlDocument::selectAttr(std::string_view selector,
                                                      std::string_view attribute) const {
  Values out;
  if (!impl_ || impl_->output == nullptr) return out;
  const std::optional<Selector> sel = Selector::parse(selector);
  if (!sel) return out;
  const nanoseconds start = threadCpuTime();
  // What earlier work left: 10 s allowed and 4 s spent gives 6 s. An overspent budget counts as
  // zero, not as a deadline in the past.
  const nanoseconds deadline =
      deadlineAfter(std::max(impl_->limits.maxCpu - nanoseconds(impl_->cpuSpentNs.load()),
                             nanoseconds::zero()));

  // Walks the tree in document order with an explicit stack, each element with its
  // parent's matches and the union of its ancestors'.
  struct Frame {
    const GumboNode* node;
    Selector::Matches parent;
    Selector::Matches ancestors;
  };
  std::vector<Frame> stack;
  // A template's contents are not part of the document, as in a browser.
  auto pushChildren = [&stack](const GumboVector& children, Selector::Matches parent,
                               Selector::Matches ancestors) {
    // Pushed last to first, so that the first child is popped first and results come in document
    // order.
    for (unsigned i = children.length; i-- > 0;) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (isElement(*child)) stack.push_back({child, parent, ancestors});
    }
  };
  pushChildren(impl_->output->document->v.document.children, 0, 0);
  Result<Values> r;
  // Counting from 1 puts the first clock check at the 4096th element; a smaller tree is answered
  // even with no budget left.
  for (std::uint64_t visited = 1; !stack.empty(); ++visited) {
    // Reading the clock costs a system call; a few thousand elements take microseconds.
    if ((visited & 4095) == 0 && threadCpuTime() > deadline) {
      r.err = failureError(GumboArena::Failure::kTooSlow);
      out.clear();
      break;
    }
    // A copy, since pushing the children may reallocate the stack.
    const Frame f = stack.back();
    stack.pop_back();
    const GumboElement& e = f.node->v.element;
    const char* classes = firstAttribute(e, "class");
    Selector::Element element{tagName(e), classes ? classes : "", {}};
    // Looked up only beside a first class attribute, the condition under which LaterClasses::read
    // records a tag.
    if (classes != nullptr) element.laterClasses = impl_->laterClasses.of(e);
    const Selector::Matches m = sel->match(element, f.parent, f.ancestors);
    if (sel->matchesWhole(m)) {
      const char* value = firstAttribute(e, attribute);
      out.push_back(value ? std::optional<std::string>(validUtf8(value)) : std::nullopt);
    }
    // A child sees this element's matches as its parent's, and these joined to the inherited ones
    // as its ancestors'. A template can match itself but its contents are not entered.
    if (f.node->type == GUMBO_NODE_ELEMENT) pushChildren(e.children, m, f.ancestors | m);
  }
  // Reached after a timeout too, so that an abandoned query is charged as well.
  impl_->cpuSpentNs += (threadCpuTime() - start).count();
  r.value = std::move(out);
  return r;
}

}  // namespace vellix
