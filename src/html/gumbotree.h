#pragma once

#include <gumbo.h>

#include <string_view>

#include "base/ascii.h"

namespace vellix {

// Small reads of gumbo's tree.

inline bool isElement(const GumboNode& n) {
  return n.type == GUMBO_NODE_ELEMENT || n.type == GUMBO_NODE_TEMPLATE;
}

// The tag name; for a tag gumbo does not know, as written.
inline std::string_view tagName(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  if (piece.length == 0) return {};
  gumbo_tag_from_original_text(&piece);
  return {piece.data, piece.length};
}

// The value of the element's first plain (not namespaced) attribute of that name.
inline const char* firstAttribute(const GumboElement& e, std::string_view name) {
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && equalsIgnoreCase(a->name, name)) {
      return a->value;
    }
  }
  return nullptr;
}

// Calls `visit(node)` for each of `children` that is an element, in order.
template <typename F>
void forEachChildElement(const GumboVector& children, F&& visit) {
  for (unsigned i = 0; i < children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(children.data[i]);
    if (isElement(*child)) visit(*child);
  }
}

}  // namespace vellix
