#pragma once

#include <gumbo.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "html/gumboarena.h"

namespace vellix {

// The class attributes after the first of every tag in a page that has them, decoded.
// The parser keeps only the first of duplicated attributes, so the later ones are read
// from the tag as written. gumbo copies a formatting element into every paragraph it
// reopens in and each copy keeps the tag's text, so they are read once per tag, not per
// element or per query, and kept as sorted words, so that a copy's class test is a
// search rather than a reading of them all.
class LaterClasses {
 public:
  // Reads them for every element of the tree with a class attribute whose tag lies in
  // `source`. Decoding parses, bounded like one by `maxBytes` and `cpuDeadline`.
  GumboArena::Failure read(const GumboOutput& out, std::string_view source, std::size_t maxBytes,
                           std::chrono::nanoseconds cpuDeadline);

  // The words of the element's later class attributes, sorted and without duplicates.
  std::span<const std::string_view> of(const GumboElement& e) const;

 private:
  struct Tag {
    const char* written;  // gumbo's original_tag.data, shared by the copies
    std::size_t textBegin, textEnd;    // the decoded values in text_
    std::size_t wordsBegin, wordsEnd;  // their words in words_
  };
  struct Pending {
    std::size_t tag;  // in tags_
    std::string_view value;
  };
  GumboArena::Failure decode(const std::vector<Pending>& batch, GumboArena& scratch,
                             std::chrono::nanoseconds cpuDeadline);
  void indexWords();

  std::vector<Tag> tags_;  // sorted by `written`
  std::string text_;       // every decoded value, each followed by a blank
  std::vector<std::string_view> words_;
};

}  // namespace vellix
