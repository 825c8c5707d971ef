#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellix {

// Markup read as written, for what the parser's tree does not keep: start tags found
// in the text by the tokenizer's rules, and the class attributes after the first.

// Where the next start tag named `name` (ASCII case ignored) begins at or after `from`:
// a "<" and the name, followed by white space, "/" or ">". npos when there is none. A
// name starting with "/" finds end tags.
std::size_t findTag(std::string_view s, std::size_t from, std::string_view name);

// Just past the ">" that ends the tag whose "<" is at `lt`, quoted attribute values read
// as the tokenizer reads them; npos when the text ends first.
std::size_t writtenTagEnd(std::string_view s, std::size_t lt);

// The values of the class attributes after the first in `tag` (from "<" to ">"), as
// written: with their quotes, if any, character references not decoded. The parser keeps
// only the first of duplicated attributes.
std::vector<std::string_view> laterClassValues(std::string_view tag);

// `text` with every byte that does not belong to a well-formed UTF-8 sequence replaced
// by U+FFFD. gumbo emits a bare byte for some out-of-range numeric character references
// ("&#x99999999;"), which must read as U+FFFD.
std::string validUtf8(std::string_view text);

}  // namespace vellix
